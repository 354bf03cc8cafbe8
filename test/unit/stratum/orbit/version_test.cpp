/*
 * Checks version parsing, ordering and constraint matching through tables of cases. A constraint
 * is parsed first and then checked against a parsed version, so the last tests build on the
 * parsing and ordering rules of the first.
 */
#include "stratum/orbit/version.h"

#include <gtest/gtest.h>

namespace orbit {
namespace {

TEST(VersionTest, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"37.2", true},     {"37.2.0", true},      {"v38.0", true}, {"1.2.3-beta.1", true},
      {"1.2.3rc1", true}, {"1.2+build.5", true}, {"abc", false},  {"", false},
      {"37.", false},     {"37..2", false},      {"1.2-", false}, {"1.2 3", false},
  };
  for (const auto& c : cases) {
    auto v = Version::Parse(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v.error().text(), std::string("Malformed version: ") + c.text);
    }
  }
}

// Missing parts count as zero, so 37.2 equals 37.2.0. Parts compare as numbers, so 2 is below 10,
// also inside a pre-release. A pre-release comes before its release, and text after "+" does not
// count.
TEST(VersionTest, Compares) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"37.2", "37.2.0", 0},         {"37.2", "37.10", -1},   {"38.0", "37.2", 1},    {"1.0-alpha", "1.0", -1},
      {"1.0-alpha", "1.0-beta", -1}, {"1.0-2", "1.0-10", -1}, {"1.0+meta", "1.0", 0}, {"v31", "31.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = Version::Parse(c.a), b = Version::Parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
  }
}

// Clauses joined by a comma must all hold. "~>" lets the last written part rise: "~> 1.2" takes
// 1.9 but not 2.0, while "~> 1.2.3" takes 1.2.9 but not 1.3.0.
TEST(ConstraintsTest, Checks) {
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {"= 37.2", "37.2.0", true},   {"= 37.2", "37.2", true},       {"37.2", "37.2", true},
      {"= 37.2", "37.1", false},    {"<37.2", "36.1", true},        {"<37.2", "38.0", false},
      {">= 31", "31.0", true},      {">= 31", "30.9", false},       {"> 31.0", "37.2", true},
      {"!= 1.0", "1.0", false},     {">= 1.0, < 2.0", "1.5", true}, {">= 1.0, < 2.0", "2.0", false},
      {"~> 1.2", "1.9", true},      {"~> 1.2", "2.0", false},       {"~> 1.2.3", "1.2.9", true},
      {"~> 1.2.3", "1.3.0", false}, {"<= 37.2", "37.2", true},
  };
  for (const auto& c : cases) {
    auto cs = Constraints::Parse(c.constraint);
    ASSERT_TRUE(cs.ok()) << c.constraint;
    auto v = Version::Parse(c.version);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(cs->Check(*v), c.want) << c.version << " against " << c.constraint;
  }
}

TEST(ConstraintsTest, RefusesMalformedClauses) {
  for (const char* text : {"", "<", ">= x", "=> 1.0", "1.0,,2.0"}) {
    auto cs = Constraints::Parse(text);
    EXPECT_FALSE(cs.ok()) << text;
  }
  // One bad clause refuses the whole text, and the error names that clause alone, without the
  // space before it.
  EXPECT_EQ(Constraints::Parse(">= 1, foo").error().text(), "Malformed constraint: foo");
}

}  // namespace
}  // namespace orbit
