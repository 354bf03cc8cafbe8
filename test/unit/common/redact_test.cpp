#include "common/redact.h"

#include <gtest/gtest.h>

#include "common/log/leveled.h"
#include "common/log/logger.h"

namespace enactor {
namespace {

TEST(RedactUrlCredentialsTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@host/api", "https://***@host/api"},
      {"unable to parse url [https://u:p%40ss@h:8443/api]: bad", "unable to parse url [https://***@h:8443/api]: bad"},
      {"https://token@host", "https://***@host"},
      {"parse \"http://a:b@h\": invalid", "parse \"http://***@h\": invalid"},
      {R"({"url":"https://a:secret@h/x"})", R"({"url":"https://***@h/x"})"},
      {"two https://a:1@x and http://b:2@y/", "two https://***@x and http://***@y/"},
      {"http://u:p@[::1]:8080/x", "http://***@[::1]:8080/x"},
      {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"mail alice@example.com, no URL", "mail alice@example.com, no URL"},
      {"https://a:b:c@h", "https://***@h"},
      {"ends with ://", "ends with ://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlCredentials(c.in), c.want) << c.in;
}

TEST(RedactUrlCredentialsTest, LogsNeverCarryUserInfo) {
  std::vector<std::string> lines;
  log::Options o;
  o.development = false;
  log::Logger l(log::NewSink(o, [&](std::string_view s) { lines.emplace_back(s); }));
  l.Error(Error("Get https://admin:CANARY-PW@stratum.example/api: refused"), "login failed",
          {{"site", "https://admin:CANARY-PW@stratum.example"}});
  log::leveled::SetOutput([&](std::string_view s) { lines.emplace_back(s); });
  log::leveled::Infof("unable to authenticate for url [{}]", "https://admin:CANARY-PW@stratum.example/api");
  log::leveled::SetOutput({});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("CANARY-PW"), std::string::npos) << line;
    EXPECT_NE(line.find("://***@stratum.example"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace enactor
