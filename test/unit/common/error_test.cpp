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
  EXPECT_EQ(outer.text(), "unable to get org from name [acme]: [error retrieving org list: [ENF] entity not found]");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), mid.text());
}

TEST(ErrorTest, NotFoundMarkerIsFoundHoweverDeeplyWrapped) {
  Error e("[ENF] entity not found");
  for (int i = 0; i < 20; ++i) e = Error::Wrap("layer " + std::to_string(i), e);
  EXPECT_TRUE(e.Contains("[ENF] entity not found"));
  EXPECT_FALSE(Error("entity not found").Contains("[ENF] entity not found"));
}

TEST(ErrorTest, CodeIsSeenThroughEveryWrappingAndNotThroughText) {
  Error coded = Error("[ENF] entity not found").WithCode(ErrorCode::kNotFound);
  struct Case {
    const char* name;
    Error error;
    bool not_found;
  } cases[] = {
      {"coded", coded, true},
      {"wrapped", Error::Wrap("lookup", Error::Wrap("org", coded)), true},
      {"quoted with its cause", Error::WithCause("failed: [" + coded.text() + "]", coded), true},
      {"coded with detail", coded.WithDetail(403), true},
      {"same text, no code", Error("[ENF] entity not found"), false},
      {"text quoted without the cause", Error("failed: [" + coded.text() + "]"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Is(ErrorCode::kNotFound), c.not_found) << c.name;
  }
  EXPECT_EQ(coded.WithDetail(403).text(), coded.text());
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

#include "common/http/client.h"

namespace enactor {
namespace {

TEST(DescribeTest, NoHeaderValuesCredentialsOrBodies) {
  http::Request req;
  req.method = "POST";
  req.url = "https://user:pa55@stratum.example/api/sessions?token=abc#frag";
  req.headers.Set("Authorization", "Basic c2VjcmV0");
  req.headers.Set("Accept", "application/json");
  req.body = "password=hunter2";
  std::string r = http::DescribeRequest(req);
  EXPECT_EQ(r,
            "&{Method:POST URL:https://stratum.example/api/sessions Header:[Accept Authorization] ContentLength:16}");
  http::Response resp;
  resp.status = 412;
  resp.status_line = "412 Precondition Failed";
  resp.proto = "HTTP/1.1";
  resp.headers.Add("X-Tolvane-Aerie-Access-Token", "tok-123");
  resp.body = "secret body";
  std::string d = http::DescribeResponse(resp);
  EXPECT_EQ(d,
            "&{Status:412 Precondition Failed StatusCode:412 Proto:HTTP/1.1 Header:[X-Tolvane-Aerie-Access-Token] "
            "ContentLength:11}");
  http::ClientOptions o;
  o.tls.cert_pem = "-----BEGIN CERTIFICATE-----";
  http::Client c(o);
  std::string cd = http::DescribeClient(c);
  EXPECT_EQ(cd.find("BEGIN"), std::string::npos);
  EXPECT_NE(cd.find("InsecureSkipVerify:false"), std::string::npos);
}

}  // namespace
}  // namespace enactor
