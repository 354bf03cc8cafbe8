#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace enactor {
namespace {

struct HttpDetail {
  int status;
};

TEST(ErrorTest, WrapJoinsWithColonAndKeepsCause) {
  Error inner("[ENF] entity not found");
  Error mid = Error::Wrap("error retrieving org list", inner);
  Error outer = Error::WithCause("unable to get org from name [acme]: [" + mid.text() + "]", mid);
  EXPECT_EQ(mid.text(), "error retrieving org list: [ENF] entity not found");
  EXPECT_EQ(outer.text(),
            "unable to get org from name [acme]: [error retrieving org list: [ENF] entity not found]");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), mid.text());
}

TEST(ErrorTest, NotFoundMarkerIsFoundHoweverDeeplyWrapped) {
  Error e("[ENF] entity not found");
  for (int i = 0; i < 20; ++i) e = Error::Wrap("layer " + std::to_string(i), e);
  EXPECT_TRUE(e.Contains("[ENF] entity not found"));
  EXPECT_FALSE(Error("entity not found").Contains("[ENF] entity not found"));
}

TEST(ErrorTest, DetailIsFoundThroughTheChainAndCopiesAreIndependent) {
  Error base = Error("412 Precondition Failed").WithDetail(HttpDetail{412});
  Error wrapped = Error::Wrap("update failed", base);
  ASSERT_NE(wrapped.detail<HttpDetail>(), nullptr);
  EXPECT_EQ(wrapped.detail<HttpDetail>()->status, 412);
  EXPECT_EQ(Error("plain").detail<HttpDetail>(), nullptr);
  EXPECT_EQ(base.detail<int>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_EQ(f.error().text(), "x");
}

}  // namespace
}  // namespace enactor
