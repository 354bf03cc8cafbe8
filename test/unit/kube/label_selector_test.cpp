/*
 * Runs a table of selector strings through ValidateLabelSelector and checks which are accepted,
 * then checks the full error text for one bad selector. Near misses sit beside valid forms in the
 * table, so a change to the grammar shows up as a few failing rows.
 */
#include "kube/label_selector.h"

#include <gtest/gtest.h>

#include <string>

namespace enactor::kube {
namespace {

TEST(LabelSelectorTest, AcceptsWhatTheApiServerTakesAndNamesTheFault) {
  struct Case {
    std::string selector;
    bool ok;
  };
  // The integer rows sit on the int64 edge: 9223372036854775807 passes and one more fails. A sign
  // is refused, while a leading zero is not.
  const Case cases[] = {
      {"", true},
      {"shard=a", true},
      {"shard==a,tier!=web", true},
      {"shard in (a, b),!old,env", true},
      {"example.com/shard notin (x)", true},
      {"shard=", true},  // empty value
      {" shard = a ", true},
      {"shard in (a,b", false},
      {"shard in a,b)", false},
      {"=a", false},
      {"shard=a b", false},
      {"shard=a,,tier=b", false},
      {"-shard=a", false},
      {"Example.com/shard=a", false},
      {"shard within (a)", false},
      {"shard in ((a))", false},
      {std::string(5000, 'a'), false},
      // Greater and less than take an integer, as the API server does.
      {"a>1", true},
      {"a<1", true},
      {"replicas > 10,shard=a", true},
      {"a>01", true},
      {"a>9223372036854775807", true},
      {"a>9223372036854775808", false},
      {"a>-1", false},
      {"a>+1", false},
      {"a>x", false},
      {"a>", false},
      {"a>=1", false},
      {"a<1.5", false},
      {">1", false},
  };
  for (const auto& c : cases) {
    auto s = ValidateLabelSelector(c.selector);
    EXPECT_EQ(s.ok(), c.ok) << c.selector.substr(0, 40);
  }
  auto bad = ValidateLabelSelector("shard=a,tier=b c");
  ASSERT_FALSE(bad.ok());
  // The error quotes the whole selector and then only the requirement at fault.
  EXPECT_EQ(bad.error().text(), "label selector \"shard=a,tier=b c\": invalid requirement \"tier=b c\"");
}

}  // namespace
}  // namespace enactor::kube
