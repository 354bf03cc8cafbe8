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
  };
  for (const auto& c : cases) {
    auto s = ValidateLabelSelector(c.selector);
    EXPECT_EQ(s.ok(), c.ok) << c.selector.substr(0, 40);
  }
  auto bad = ValidateLabelSelector("shard=a,tier=b c");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "label selector \"shard=a,tier=b c\": invalid requirement \"tier=b c\"");
}

}  // namespace
}  // namespace enactor::kube
