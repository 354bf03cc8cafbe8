/*
 * Checks that addresses are split into parts and printed back unchanged, that refused ones give an
 * exact error text, and that path, query and form escaping follow their different rules.
 */
#include "stratum/orbit/url.h"

#include <gtest/gtest.h>

namespace orbit {
namespace {

TEST(UrlTest, ParsesAndPrintsBack) {
  // Printing must not normalise: "%2F" stays escaped, as a plain slash would add a path segment,
  // and the empty piece in "?&type" is kept.
  for (const char* text : {"https://host.example:8443/api?x=1", "http://h/cloudapi/1.0.0/sessions",
                           "https://h/oauth/tenant/a%2Fb/token", "http://127.0.0.1:1/api/query?&type=orgVdc"}) {
    auto u = ParseUrl(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->String(), text);
  }
  auto u = ParseUrl("https://user@host.example:8443/api/org?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  // The user part is not in the host, while the port is; Hostname cuts the port off.
  EXPECT_EQ(u->host, "host.example:8443");
  EXPECT_EQ(u->Hostname(), "host.example");
  EXPECT_EQ(u->path, "/api/org");
  EXPECT_EQ(u->raw_query, "x=1");
}

TEST(UrlTest, RequestUriErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {":///cloudapi/1.0.0/sessions", "parse \":///cloudapi/1.0.0/sessions\": missing protocol scheme"},
      {"relative/path", "parse \"relative/path\": invalid URI for request"},
      {"", "parse \"\": invalid URI for request"},
      {"http://bad host/x", "parse \"http://bad host/x\": invalid character \" \" in host name"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestUri(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().text(), c.error);
  }
  // A request address may be a path with a leading slash. Empty text passes the general parser but
  // is refused above.
  EXPECT_TRUE(ParseRequestUri("/api/org").ok());
  EXPECT_TRUE(ParseUrl("").ok());
}

TEST(UrlTest, Encodings) {
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(QueryEscape("http://h/api/org/1 x"), "http%3A%2F%2Fh%2Fapi%2Forg%2F1+x");
  // Pairs come out in key order. A plus sign must become "%2B", because a bare one reads back as a
  // space.
  EXPECT_EQ(EncodeForm(std::map<std::string, std::string>{{"refresh_token", "a+b/c"}, {"grant_type", "refresh_token"}}),
            "grant_type=refresh_token&refresh_token=a%2Bb%2Fc");
  auto q = ParseQuery("b=2&a=x+y&a=%2F");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)["a"], (std::vector<std::string>{"x y", "/"}));
  EXPECT_FALSE(ParseQuery("a=%zz").ok());
  EXPECT_FALSE(ParseQuery("a=%2").ok());
}

}  // namespace
}  // namespace orbit
