/*
 * Checks how the client builds requests and how it turns answers into results or error texts. The
 * builder and helper tests work on a bare Client and inspect the request it makes, with nothing
 * sent. The RequestLayerTest cases start a fake server, queue a canned answer or a dropped
 * connection for a path, and then call the client against it. Queued answers must be set before
 * the call that is to receive them. Error texts are compared literally, so rewording a message in
 * the client breaks these tests.
 */
#include "stratum/orbit/client.h"

#include <gtest/gtest.h>

#include "fake_stratum.h"
#include "orbit_test_util.h"

namespace orbit {
namespace {

using enactor::Context;

class RequestLayerTest : public ::testing::Test {
 protected:
  // The base URL is read after the start has succeeded, since the client must point at the running
  // server. A failed ASSERT here makes the framework skip the test body.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start().ok());
    client_.APIVersion = "37.2";
    client_.UserAgent = "orbit-sdk";
    client_.Http = std::make_shared<enactor::http::Client>();
    client_.StratumHREF = *ParseUrl(fake_.BaseUrl() + "/api");
  }
  std::string Url(const std::string& path) const { return fake_.BaseUrl() + path; }

  stratumfake::FakeStratum fake_;
  Client client_;
};

// The limit lies between 32 and 33 characters. A token of 32 is sent in the configured header
// alone, while one of 33 is also sent as a bearer Authorization together with a token type header.
TEST(RequestBuilderTest, TokenHeadersDependOnTokenLength) {
  struct Case {
    size_t length;
    bool bearer;
  } cases[] = {{32, false}, {33, true}};
  for (const auto& c : cases) {
    Client cl;
    cl.StratumAuthHeader = "X-Tolvane-Aerie-Access-Token";
    cl.StratumToken = std::string(c.length, 't');
    cl.UserAgent = "orbit-sdk";
    auto req = cl.newRequest({}, {}, "GET", *ParseUrl("https://h/api/org"), nullptr, "37.2", nullptr);
    EXPECT_EQ(req.headers.Get("X-Tolvane-Aerie-Access-Token"), cl.StratumToken);
    EXPECT_EQ(req.headers.Get("Accept"), "application/*+xml;version=37.2");
    EXPECT_EQ(req.headers.Has("Authorization"), c.bearer) << c.length;
    EXPECT_EQ(req.headers.Has("X-Tolvane-Aerie-Token-Type"), c.bearer) << c.length;
    if (c.bearer) {
      EXPECT_EQ(req.headers.Get("Authorization"), "bearer " + cl.StratumToken);
    }
    EXPECT_EQ(req.headers.Get("User-Agent"), "orbit-sdk");

    // The OpenAPI builder follows the same token rule but asks for JSON instead of XML and sets a
    // JSON content type by default.
    auto api = cl.newOpenApiRequest("37.2", {}, "GET", *ParseUrl("https://h/cloudapi/1.0.0/roles/"), nullptr, {});
    EXPECT_EQ(api.headers.Get("Accept"), "application/json;version=37.2");
    EXPECT_EQ(api.headers.Has("Authorization"), c.bearer);
    EXPECT_EQ(api.headers.Get("Content-Type"), "application/json");
  }
}

// Without a token the versioned Accept header is left out. An Authorization header passed in by
// the caller counts as credentials too and brings it back.
TEST(RequestBuilderTest, NoTokenNoAcceptUnlessExtraAuthorization) {
  Client cl;
  auto plain = cl.newRequest({}, {}, "GET", *ParseUrl("https://h/api/versions"), nullptr, "37.2", nullptr);
  EXPECT_FALSE(plain.headers.Has("Accept"));
  EXPECT_FALSE(plain.headers.Has("User-Agent"));  // empty UserAgent is not sent

  HeaderValues extra{{"Authorization", {"Basic eDp5"}}, {"X-Multi", {"one", "two"}}};
  auto with = cl.newRequest({}, {}, "GET", *ParseUrl("https://h/api/org"), nullptr, "36.1", &extra);
  EXPECT_EQ(with.headers.Get("Accept"), "application/*+xml;version=36.1");
  EXPECT_EQ(with.headers.Get("Authorization"), "Basic eDp5");
  EXPECT_EQ(with.headers.Values("X-Multi"), std::vector<std::string>{"two"});  // the last value stays

  // The content type given by the caller replaces the JSON default instead of being added next to
  // it, so the header has one value.
  auto api = cl.newOpenApiRequest("36.1", {}, "POST", *ParseUrl("https://h/oauth/provider/token"), nullptr,
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_FALSE(api.headers.Has("Accept"));
  EXPECT_EQ(api.headers.Values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
}

TEST(RequestBuilderTest, QueryParameters) {
  Client cl;
  // Pairs with an empty key or an empty value are skipped, and the query already in the URL
  // (old=1) is replaced. The encoded part is empty here, yet the joining & is still written, which
  // gives ?&type=orgVdc.
  auto only_unencoded = cl.newRequest({}, {{"type", "orgVdc"}, {"", "x"}, {"filter", ""}}, "GET",
                                      *ParseUrl("https://h/api/query?old=1"), nullptr, "37.2", nullptr);
  EXPECT_EQ(only_unencoded.url, "https://h/api/query?&type=orgVdc");
  // Encoded parameters come first, sorted by key and with a space written as +. The unencoded ones
  // follow as they are, so the == and + of the filter reach the server unchanged.
  auto both = cl.newRequest({{"b", "x y"}, {"a", "1"}}, {{"filter", "name==a+b"}}, "GET",
                            *ParseUrl("https://h/api/query"), nullptr, "37.2", nullptr);
  EXPECT_EQ(both.url, "https://h/api/query?a=1&b=x+y&filter=name==a+b");
  std::string body = "<x/>";
  auto with_body = cl.NewRequest({}, "POST", *ParseUrl("https://h/api/x"), &body);
  EXPECT_EQ(with_body.body, body);

  // This builder takes a list of values per key and encodes them all: the space in the filter
  // becomes + and the keys come out sorted.
  auto api = cl.newOpenApiRequest("37.2", {{"pageSize", {"128"}}, {"filter", {"a b"}}}, "GET",
                                  *ParseUrl("https://h/cloudapi/1.0.0/roles/"), nullptr, {});
  EXPECT_EQ(api.url, "https://h/cloudapi/1.0.0/roles/?filter=a+b&pageSize=128");
}

TEST(RequestHelpersTest, TemplatesUuidsAndNotFound) {
  EXPECT_TRUE(TemplateHasPlaceholder("error retrieving org list: %s"));
  EXPECT_TRUE(TemplateHasPlaceholder("error querying Org VDCs %v"));
  EXPECT_FALSE(TemplateHasPlaceholder("no placeholder"));
  // A doubled percent sign is an escaped one and does not count as a placeholder.
  EXPECT_FALSE(TemplateHasPlaceholder("100%% sure"));
  // The argument is inserted as plain text, so the %d inside it stays and is not taken for a
  // placeholder.
  EXPECT_EQ(ApplyTemplate("error retrieving org list: %s", "boom %d"), "error retrieving org list: boom %d");
  // A placeholder with no argument left is written as %!s(MISSING), the form that Go's fmt package
  // uses.
  EXPECT_EQ(ApplyTemplate("100%% %s then %s", "a"), "100% a then %!s(MISSING)");

  EXPECT_EQ(extractUuid("urn:aerie:org:0c2f3a4b-1111-4aaa-8bbb-123456789abc"), "0c2f3a4b-1111-4aaa-8bbb-123456789abc");
  // The first candidate here is passed over and the later one returned, so the result is not
  // simply the first text shaped like a UUID. Upper-case digits do not match at all and give an
  // empty string.
  EXPECT_EQ(extractUuid("a 00000000-0000-0000-0000-000000000001 b 0c2f3a4b-1111-4aaa-8bbb-123456789abc/x"),
            "0c2f3a4b-1111-4aaa-8bbb-123456789abc");
  EXPECT_EQ(extractUuid("urn:aerie:org:0C2F3A4B-1111-4AAA-8BBB-123456789ABC"), "");

  // The check looks through both layers of wrapping. It goes by the identity of the error and not
  // its words, so a plain error with the text "entity not found" does not match, and neither does
  // a null one.
  auto wrapped = enactor::Error::Wrap("unable to get org", enactor::Error::Wrap("lookup", EntityNotFound()));
  EXPECT_TRUE(ContainsNotFound(wrapped));
  EXPECT_FALSE(ContainsNotFound(enactor::Error("entity not found")));
  EXPECT_FALSE(ContainsNotFound(nullptr));
  EXPECT_EQ(EntityNotFound().text(), "[ENF] entity not found");

  EXPECT_FALSE(urlParseRequestURI("no-scheme").has_value());
  EXPECT_EQ(urlParseRequestURI("https://h/a")->String(), "https://h/a");
}

TEST(RequestHelpersTest, OpenApiEndpointUsesSchemeAndHostOnly) {
  Client cl;
  cl.StratumHREF = *ParseUrl("https://h.example:8443/api");
  // The path of StratumHREF (/api) is dropped and /cloudapi/ takes its place. The segments are
  // joined without separators, so they must bring their own slashes.
  auto url = cl.OpenApiBuildEndpoint({"1.0.0/", "roles/", "urn:aerie:role:1"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->String(), "https://h.example:8443/cloudapi/1.0.0/roles/urn:aerie:role:1");
  cl.StratumHREF = Url{};
  auto bad = cl.OpenApiBuildEndpoint({"1.0.0/roles/"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("error formatting OpenAPI endpoint: ", 0), 0u);
}

// The template is checked before anything is sent, because the cause of a later failure would have
// no place in the message. The request count of zero proves the order.
TEST_F(RequestLayerTest, TemplateWithoutPlaceholderSendsNothing) {
  types::OrgList out;
  auto resp = client_.executeRequest(Context::Background(), Url("/api/org"), "GET", "", "no placeholder", nullptr,
                                     Into(out), "37.2");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "error message has to include place holder for error");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// Statuses fall into groups: 200, 201, 202, 204 and 302 succeed, 301, 402 and 502 count as
// unhandled, and the other codes read the body for an API error. An empty or HTML body falls back
// to the status line, as in "400 Bad Request", while the XML body yields its code and message.
TEST_F(RequestLayerTest, StatusClassification) {
  const std::string xml_error =
      "<?xml version=\"1.0\"?><Error majorErrorCode=\"404\" minorErrorCode=\"NOT_FOUND\" message=\"no such org\"/>";
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = success
  } cases[] = {
      {200, "", ""},
      {201, "", ""},
      {202, "", ""},
      {204, "", ""},
      {302, "", ""},
      {301, "", "unhandled API response, please report this issue, status code: 301 Moved Permanently"},
      {402, "", "unhandled API response, please report this issue, status code: 402 Payment Required"},
      {502, "", "unhandled API response, please report this issue, status code: 502 Bad Gateway"},
      {404, "", "404 Not Found"},
      {404, xml_error, "API Error: 404: no such org"},
      {400, "<html><body>oops</body></html>", "400 Bad Request"},
      {503, "", "503 Service Unavailable"},
      {500, "not xml at all", ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    fake_.FailNext("GET", "/api/thing", c.status, 1, c.body, "application/xml");
    types::OrgList out;
    auto resp = client_.executeRequest(Context::Background(), Url("/api/thing"), "GET", "", "error getting thing: %s",
                                       nullptr, Into(out), "37.2");
    // The 500 row also has an empty want, so it must be handled before the success branch. Only
    // the start of its text is compared, since the message goes on with a dump of the response.
    if (c.status == 500) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().text().rfind("error getting thing: [ParseErr]: error parsing error body for non-200 "
                                          "request: EOF (&{Status:500 Internal Server Error StatusCode:500",
                                          0),
                0u)
          << resp.error().text();
    } else if (c.want.empty()) {
      EXPECT_TRUE(resp.ok()) << c.status << ": " << resp.error().text();
      if (resp.ok()) {
        EXPECT_EQ(resp->status, c.status);
      }
    } else {
      ASSERT_FALSE(resp.ok()) << c.status;
      EXPECT_EQ(resp.error().text(), "error getting thing: " + c.want);
    }
  }
  // The count equals the number of rows, so no status causes a retry, not even 503.
  EXPECT_EQ(fake_.CountRequests("GET", "/api/thing"), std::size(cases));  // each sent exactly once
}

TEST_F(RequestLayerTest, EmptyLegacyAnswerLeavesRecordAlone) {
  fake_.FailNext("GET", "/api/empty", 200, 1);
  types::OrgList out;
  // An entry placed in the record beforehand shows whether an empty 200 answer resets it.
  out.Org.push_back({"keep", "", "", "", "", ""});
  auto resp =
      client_.executeRequest(Context::Background(), Url("/api/empty"), "GET", "", "e: %s", nullptr, Into(out), "37.2");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(out.Org.size(), 1u);
  EXPECT_EQ(out.Org[0].HREF, "keep");
}

TEST_F(RequestLayerTest, BadPathAndTransportFailureCarryTheTemplate) {
  types::OrgList out;
  auto bad = client_.executeRequest(Context::Background(), "not a url", "GET", "", "error retrieving org list: %s",
                                    nullptr, Into(out), "37.2");
  ASSERT_FALSE(bad.ok());
  // The address fails to parse before a request exists, and the cause still arrives through the
  // caller's template, like the dropped connection below.
  EXPECT_EQ(bad.error().text(),
            "error retrieving org list: couldn't parse path request URI 'not a url': parse \"not a "
            "url\": invalid URI for request");

  fake_.DropNext("/api/org", 1);
  auto dropped = client_.executeRequest(Context::Background(), Url("/api/org"), "GET", "",
                                        "error retrieving org list: %s", nullptr, Into(out), "37.2");
  ASSERT_FALSE(dropped.ok());
  // What follows the prefix depends on the transport, so it is not compared.
  EXPECT_EQ(dropped.error().text().rfind("error retrieving org list: ", 0), 0u);
}

// Unlike the legacy XML calls, the OpenAPI calls treat an empty body as an error even with status
// 200, because it is not valid JSON. An error body without the known fields is still accepted as
// one: {"other":1} leaves both the code and the message empty, so the text ends in a bare " - ".
TEST_F(RequestLayerTest, OpenApiJsonErrorsAndEmptyAnswers) {
  auto url = *ParseUrl(Url("/oauth/provider/token"));
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  } cases[] = {
      {404, "",
       "error in HTTP POST request: [ParseErr]: error parsing error body for non-200 request: error indenting "
       "response JSON: unexpected end of JSON input (&{Status:404 Not Found StatusCode:404"},
      {400, R"({"minorErrorCode":"BAD_REQUEST","message":"bad grant"})",
       "error in HTTP POST request: BAD_REQUEST - bad grant"},
      {400, R"({"other":1})", "error in HTTP POST request:  - "},
      {200, "", "error decoding JSON response after POST: error indenting response JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    fake_.FailNext("POST", "/oauth/provider/token", c.status, 1, c.body, "application/json");
    types::ApiTokenRefresh out;
    // The form fields travel in the request body, while the query parameters and extra headers
    // stay empty. The JSON answer would be decoded into the record, but each of these rows must
    // fail before that is of use.
    auto st = client_.OpenApiPostUrlEncoded(Context::Background(), "36.1", url, {}, {{"grant_type", "refresh_token"}},
                                            Into(out), {});
    ASSERT_FALSE(st.ok()) << c.status;
    // The parse errors end with a dump of the response, so a prefix is compared here as well.
    EXPECT_EQ(st.error().text().rfind(c.prefix, 0), 0u) << st.error().text();
  }
}

}  // namespace
}  // namespace orbit
