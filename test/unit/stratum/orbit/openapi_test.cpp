#include "stratum/orbit/openapi.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace orbit {
namespace {

using enactor::Context;

TEST(LinkHeaderTest, FindsTheNextPageRelation) {
  struct Case {
    std::vector<std::string> values;
    std::string want;  // "" = no next page
  } cases[] = {
      {{R"(<https://h/a?page=2>;rel="nextPage";type="application/json")"}, "https://h/a?page=2"},
      {{R"(<https://h/a?page=1>; rel="firstPage", <https://h/a?page=3>; rel="lastPage nextPage")"},
       "https://h/a?page=3"},
      {{R"(<https://h/first>;rel="firstPage")", R"(<https://h/next>; rel=nextPage)"}, "https://h/next"},
      {{R"(<https://h/a>;title="a, b; c";rel="nextPage")"}, "https://h/a"},
      {{R"(<https://h/a>;rel="nextPages")", R"(<https://h/b>;rel="next")"}, ""},
      {{R"(<https://h/a>;rel="nextPage" <broken)", R"(<https://h/b>;rel="nextPage")"}, "https://h/b"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    enactor::http::Headers h;
    for (const auto& v : c.values) h.Add("Link", v);
    auto url = findRelLink("nextPage", h);
    if (c.want.empty()) {
      ASSERT_FALSE(url.ok()) << c.values.size();
      EXPECT_EQ(url.error().text(), "[ENF] entity not found");
    } else {
      ASSERT_TRUE(url.ok()) << url.error().text();
      EXPECT_EQ(url->String(), c.want);
    }
  }
}

TEST(LinkHeaderTest, ATargetThatDoesNotParseIsAnError) {
  enactor::http::Headers h;
  h.Add("Link", R"(<https://h:8x/a>;rel="nextPage")");
  auto url = findRelLink("nextPage", h);
  ASSERT_FALSE(url.ok());
  EXPECT_FALSE(ContainsNotFound(url.error()));
  EXPECT_EQ(url.error().text(),
            "error parsing link 'https://h:8x/a': parse \"https://h:8x/a\": invalid port \":8x\" after host");
}

class OpenApiTest : public testing::StratumSessionTest {
 protected:
  // The role of alice's session and its rights address.
  std::string AliceRoleId(StratumClient& c) {
    auto info = c.GetSessionInfo(Context::Background());
    EXPECT_TRUE(info.ok());
    return info.ok() && !info->RoleRefs.empty() ? info->RoleRefs.front().ID : std::string();
  }
  Url RightsUrl(StratumClient& c, const std::string& role_id) {
    return *c.OpenApiBuildEndpoint({"1.0.0/roles/", role_id, "/rights"});
  }
};

TEST_F(OpenApiTest, EndpointVersionChoice) {
  struct Case {
    std::vector<stratumfake::VersionEntry> versions;
    std::string session_version, endpoint;
    std::string want;  // version, or the error text
    bool ok;
  } cases[] = {
      {{{"37.2", "", false}}, "37.2", "1.0.0/roles/", "37.2", true},
      {{{"37.2", "", false}}, "31.0", "1.0.0/roles/", "31.0", true},
      {{{"37.2", "", false}}, "30.0", "1.0.0/roles/", "31.0", true},
      {{{"29.0", "", false}, {"30.0", "", false}},
       "30.0",
       "1.0.0/roles/",
       "endpoint '1.0.0/roles/' requires API version to support at least '31.0'. Maximum supported version in this "
       "instance: '30.0'",
       false},
      {{{"37.2", "", false}},
       "37.2",
       "1.0.0/nothing/",
       "minimum API version for endpoint '1.0.0/nothing/' is not defined",
       false},
  };
  for (const auto& c : cases) {
    fake_->SetVersions(c.versions);
    StratumClient cl = NewClient();
    cl.APIVersion = c.session_version;
    auto v = cl.checkOpenApiEndpointCompatibility(Context::Background(), c.endpoint);
    ASSERT_EQ(v.ok(), c.ok) << c.session_version << " " << c.endpoint;
    EXPECT_EQ(v.ok() ? *v : v.error().text(), c.want);
  }
}

TEST_F(OpenApiTest, ARefusedItemIsNotFound) {
  auto c = Alice();
  types::Role role;
  auto url = c->OpenApiBuildEndpoint({"1.0.0/roles/", "urn:aerie:role:00000000-0000-4000-8000-000000000000"});
  auto got = c->OpenApiGetItemAndHeaders(Context::Background(), "37.2", *url, {}, Into(role), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "[ENF] entity not found: ACCESS_TO_RESOURCE_IS_FORBIDDEN - No access to entity [body close error: <nil>]");
  EXPECT_TRUE(ContainsNotFound(got.error()));
}

TEST_F(OpenApiTest, ItemWithHeadersAndAcceptVersion) {
  auto c = Alice();
  std::string id = AliceRoleId(*c);
  fake_->ClearRequests();
  types::Role role;
  auto got = c->OpenApiGetItemAndHeaders(Context::Background(), "37.2", *c->OpenApiBuildEndpoint({"1.0.0/roles/", id}),
                                         {}, Into(role), {{"X-Extra", "1"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(role.Name, "Organization Administrator");
  EXPECT_EQ(role.ID, id);
  EXPECT_NE(got->Get("Content-Type").find("application/json"), std::string::npos);
  auto gets = Gets("/cloudapi/1.0.0/roles/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("Accept"), "application/json;version=37.2");
  EXPECT_EQ(gets[0].Header("X-Extra"), "1");
}

TEST_F(OpenApiTest, OpenApiNeedsVersion31ButTheFormPostDoesNot) {
  fake_->SetVersions({{"30.0", "", false}});
  fake_->AddToken({"rt-acme-canary", "alice", "acme"});
  StratumClient c = NewClient();
  types::Role role;
  auto got = c.OpenApiGetItemAndHeaders(Context::Background(), "30.0", *c.OpenApiBuildEndpoint({"1.0.0/roles/", "x"}),
                                        {}, Into(role), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "OpenAPI is not supported on this Stratum version");
  std::vector<types::Right> rights;
  auto all = c.OpenApiGetAllItems(Context::Background(), "30.0", *c.OpenApiBuildEndpoint({"1.0.0/roles/x/rights"}), {},
                                  IntoList(rights), {});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().text(), "OpenAPI is not supported on this Stratum version");
  EXPECT_TRUE(Gets("/cloudapi").empty());

  auto token = c.GetBearerTokenFromApiToken(Context::Background(), "acme", "rt-acme-canary");
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_FALSE(token->AccessToken.empty());
}

// 300 rights at 128 per page: three pages, whether the server links them or not.
TEST(OpenApiPagingTest, ThreeHundredRightsInThreePages) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "with Link headers" : "page numbers only");
    stratumfake::Options opts;
    opts.rights_link_header = links;
    stratumfake::FakeStratum fake(opts);
    std::vector<std::string> rights;
    for (int i = 0; i < 300; ++i) rights.push_back("right " + std::to_string(i));
    fake.AddOrg({"acme", "", "", {}});
    fake.AddRole({"Big", rights});
    fake.AddUser({"alice", "acme", testing::kAlicePassword, {"Big"}});
    ASSERT_TRUE(fake.Start().ok());
    StratumClient c = NewStratumClient(*ParseUrl(fake.BaseUrl() + "/api"), false);
    c.APIVersion = "37.2";
    ASSERT_TRUE(c.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
    auto info = c.GetSessionInfo(Context::Background());
    ASSERT_TRUE(info.ok());
    std::string id = info->RoleRefs.at(0).ID;
    fake.ClearRequests();

    std::vector<types::Right> got;
    auto st = c.OpenApiGetAllItems(Context::Background(), "37.2",
                                   *c.OpenApiBuildEndpoint({"1.0.0/roles/", id, "/rights"}), {}, IntoList(got), {});
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got.front().Name, "right 0");
    EXPECT_EQ(got.back().Name, "right 299");
    auto log = fake.Requests();
    ASSERT_EQ(log.size(), 3u);
    std::string base = "/cloudapi/1.0.0/roles/" + id + "/rights";
    EXPECT_EQ(log[0].target, base + "?pageSize=128");
    EXPECT_EQ(log[1].target, base + "?page=2&pageSize=128");
    EXPECT_EQ(log[2].target, base + "?page=3&pageSize=128");
  }
}

TEST_F(OpenApiTest, ANextPageLinkIsFollowedEvenOnTheLastNumberedPage) {
  auto c = Alice();
  std::string id = AliceRoleId(*c);
  Url url = RightsUrl(*c, id);
  std::string next = fake_->BaseUrl() + "/cloudapi/1.0.0/roles/" + id + "/rights?page=1&pageSize=5";
  fake_->RespondNext("GET", "/cloudapi/1.0.0/roles/", 200,
                     R"({"resultTotal":1,"pageCount":1,"page":1,"pageSize":128,"values":[{"name":"scripted"}]})",
                     "application/json", {{"Link", "<" + next + ">;rel=\"nextPage\""}});
  fake_->ClearRequests();
  std::vector<types::Right> got;
  auto st = c->OpenApiGetAllItems(Context::Background(), "37.2", url, {}, IntoList(got), {});
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "scripted");
  EXPECT_EQ(got[1].Name, "Organization: View");
  EXPECT_EQ(Gets("/cloudapi/1.0.0/roles/").size(), 2u);
}

TEST_F(OpenApiTest, AnEnvelopeWithoutPageNumbersIsOnePage) {
  auto c = Alice();
  Url url = RightsUrl(*c, AliceRoleId(*c));
  for (const char* envelope : {R"({"resultTotal":500,"page":0,"pageSize":128,"values":[{"name":"only"}]})",
                               R"({"resultTotal":500,"page":1,"pageSize":0,"values":[{"name":"only"}]})"}) {
    fake_->RespondNext("GET", "/cloudapi/1.0.0/roles/", 200, envelope, "application/json", {});
    fake_->ClearRequests();
    std::vector<types::Right> got;
    auto st = c->OpenApiGetAllItems(Context::Background(), "37.2", url, {}, IntoList(got), {});
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(got.size(), 1u) << envelope;
    EXPECT_EQ(Gets("/cloudapi/1.0.0/roles/").size(), 1u);
  }
}

TEST_F(OpenApiTest, PageWalkFailures) {
  auto c = Alice();
  Url url = RightsUrl(*c, AliceRoleId(*c));
  std::string self = url.String() + "?pageSize=128";
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
    size_t requests;
  } cases[] = {
      // A page that links to itself ends the walk instead of asking for it again.
      {200,
       R"({"page":1,"pageSize":128,"values":[]})",
       {{"Link", "<" + self + ">;rel=\"nextPage\""}},
       "error getting all pages for endpoint " + url.String() + ": got error on page 1: page " + self +
           " was already read; the list's links lead back to it",
       1},
      {200,
       R"({"page":1,"values":{"name":"x"}})",
       {},
       "error getting all pages for endpoint " + url.String() +
           ": error decoding values into accumulation type: json: cannot unmarshal object into a list",
       1},
      {500,
       R"({"minorErrorCode":"INTERNAL","message":"boom"})",
       {},
       "error getting all pages for endpoint " + url.String() + ": error in HTTP GET request: INTERNAL - boom",
       1},
      {200,
       R"({"page":1,"values":[]})",
       {{"Link", R"(<https://h:8x/a>;rel="nextPage")"}},
       "error getting all pages for endpoint " + url.String() +
           ": error looking for 'nextPage' in 'Link' header: error parsing link 'https://h:8x/a': parse "
           "\"https://h:8x/a\": invalid port \":8x\" after host",
       1},
  };
  for (const auto& cs : cases) {
    fake_->RespondNext("GET", "/cloudapi/1.0.0/roles/", cs.status, cs.body, "application/json", cs.headers);
    fake_->ClearRequests();
    std::vector<types::Right> got;
    auto st = c->OpenApiGetAllItems(Context::Background(), "37.2", url, {}, IntoList(got), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), cs.want);
    EXPECT_EQ(Gets("/cloudapi/1.0.0/roles/").size(), cs.requests);
  }
}

}  // namespace
}  // namespace orbit
