/*
 * Builds clients with NewStratumClientFromSecrets against the Stratum fake and checks their
 * tokens, the organisation and user they settle on, and the errors when a login fails. SetUp gives
 * the fake its organisations, users and refresh tokens, and Build() turns a user, password, token
 * and optional site into settings. The request log tells which way was taken, since password
 * logins and token exchanges post to different paths. The splitting of the user name, which comes
 * before any login, has a table test of its own that needs no server.
 */
#include "stratum/sdk/session.h"

#include <gtest/gtest.h>

#include "fake_stratum.h"

namespace stratumsdk {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must be running before Build() asks for its address. If it fails to start, the test
    // body is skipped.
    ASSERT_TRUE(fake.Start().ok());
    fake.AddOrg({"acme", "", "Acme", {}});
    fake.AddOrg({"other", "", "Other", {}});
    fake.AddOrg({"System", "", "System", {}});
    fake.AddUser({"alice", "acme", "pw-alice", {}});
    fake.AddUser({"bob", "other", "pw-bob", {}});
    // Its organisation is System, which is what makes the resulting session a system
    // administrator's in RefreshTokenPaths.
    fake.AddToken({"provider-token", "root", "System"});
    fake.AddToken({"tenant-token", "alice", "acme"});
  }
  // An empty token selects the password login, and an empty site stands for the fake's own
  // address.
  enactor::Result<Client> Build(const std::string& user, const std::string& password, const std::string& token,
                                const std::string& site = "") {
    SessionSettings settings;
    settings.host = site.empty() ? fake.BaseUrl() : site;
    settings.org_name = settings.user_default_org = "acme";
    settings.user = user;
    settings.password = password;
    settings.refresh_token = token;
    return NewStratumClientFromSecrets(enactor::Context::Background(), settings);
  }
  size_t Logins() { return fake.CountRequests("POST", "/cloudapi/1.0.0/sessions"); }
  size_t Exchanges() { return fake.CountRequests("POST", "/oauth/"); }
  stratumfake::FakeStratum fake;
};

// An organisation in the user name wins, then a non-empty default, then `org`: "alice" with "acme"
// and "home" gives "home". A slash counts even with nothing beside it, so "/bob" yields an empty
// organisation instead of the default, and "other/" an empty user.
TEST(GetUserAndOrgTest, Table) {
  struct Case {
    const char* full;
    const char* org;
    const char* def;
    const char* want_org;
    const char* want_user;
  } cases[] = {
      {"alice", "acme", "acme", "acme", "alice"}, {"alice", "acme", "", "acme", "alice"},
      {"alice", "acme", "home", "home", "alice"}, {"other/bob", "acme", "acme", "other", "bob"},
      {"/bob", "acme", "acme", "", "bob"},        {"other/", "acme", "acme", "other", ""},
  };
  for (const auto& c : cases) {
    auto r = GetUserAndOrg(c.full, c.org, c.def);
    ASSERT_TRUE(r.ok()) << c.full;
    EXPECT_EQ(r->first, c.want_org) << c.full;
    EXPECT_EQ(r->second, c.want_user) << c.full;
  }
  auto bad = GetUserAndOrg("a/b/c", "acme", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid username format; expected at most two fields separated by /, obtained [3]");
}

TEST_F(SessionTest, PasswordLogsInTwiceAndTheClientsHoldDifferentTokens) {
  auto c = Build("alice", "pw-alice", "");
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Each of the two clients logs in for itself, which is why their tokens differ below.
  EXPECT_EQ(Logins(), 2u);
  EXPECT_EQ(Exchanges(), 0u);
  std::string rest = c->APIClient->GetConfig().DefaultHeader.at("Authorization");
  EXPECT_EQ(rest.rfind("Bearer ", 0), 0u);
  EXPECT_NE(rest, "Bearer " + c->StratumClient->StratumToken);
  EXPECT_FALSE(c->StratumClient->IsSysAdmin);
  EXPECT_EQ(c->ClusterOrgName, "acme");
  // The REST client's token is a live session.
  auto r = c->APIClient->DefinedEntityApi.GetDefinedEntity(enactor::Context::Background(), "urn:none", "");
  ASSERT_NE(stratumswaggerclient_37_2::ResponseOf(r), nullptr);
  EXPECT_NE(stratumswaggerclient_37_2::ResponseOf(r)->status, 401);
}

TEST_F(SessionTest, OrganisationInTheUserNameWins) {
  auto c = Build("other/bob", "pw-bob", "");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->StratumAuthConfig_.UserOrg, "other");
  EXPECT_EQ(c->StratumAuthConfig_.User, "bob");
  EXPECT_TRUE(c->StratumAuthConfig_.Password.empty());  // not kept after the logins
}

TEST_F(SessionTest, RefreshTokenPaths) {
  // The organisation is expected as "system" in lower case, although the fake knows it as
  // "System".
  struct Case {
    const char* token;
    bool ok;
    const char* org;
    bool sysadmin;
  } cases[] = {
      {"provider-token", true, "system", true},
      {"tenant-token", true, "acme", false},
      {"nobody-token", false, "", false},
  };
  for (const auto& c : cases) {
    // The counts below are per token, so the previous round's requests have to go.
    fake.ClearRequests();
    auto b = Build("alice", "pw-alice", c.token);  // the token wins over the password
    ASSERT_EQ(b.ok(), c.ok) << c.token << (b.ok() ? "" : b.error().text());
    EXPECT_EQ(Logins(), 0u) << c.token;
    if (c.ok) {
      EXPECT_EQ(b->StratumAuthConfig_.UserOrg, c.org);
      EXPECT_EQ(b->StratumClient->IsSysAdmin, c.sysadmin);
      EXPECT_EQ(b->StratumAuthConfig_.IsSysAdmin, c.sysadmin);
      EXPECT_TRUE(b->StratumAuthConfig_.RefreshToken.empty());
      EXPECT_TRUE(b->StratumAuthConfig_.Password.empty());
    } else {
      EXPECT_NE(b.error().text().find("failed to set authorization header: ["), std::string::npos) << b.error().text();
      // An unknown token is tried in two exchanges before the build fails. The valid password is
      // not used as a fallback, as the count of zero logins above shows.
      EXPECT_EQ(Exchanges(), 2u);
    }
  }
}

TEST_F(SessionTest, FailuresAreWrappedAndNeverCarryThePassword) {
  // `want` is only a fragment, because the wrapped text goes on with details such as the address.
  struct Case {
    const char* user;
    const char* password;
    std::string site;
    const char* want;
  } cases[] = {
      {"a/b/c", "pw", "", "error parsing username before authenticating to Stratum: [invalid username format"},
      {"alice", "wrong-password-xyz", "",
       "unable to get swagger client from secrets: [unable to get bearer token from secrets: [unable to "
       "authenticate [acme/alice] for url ["},
      {"alice", "pw-alice", "stratum.example", "unable to parse url [stratum.example/api]"},
  };
  for (const auto& c : cases) {
    fake.ClearRequests();
    auto b = Build(c.user, c.password, "", c.site);
    ASSERT_FALSE(b.ok()) << c.user;
    EXPECT_NE(b.error().text().find(c.want), std::string::npos) << b.error().text();
    // Searches the whole message for the password, so one chosen for this table must not happen to
    // occur in the expected wording.
    EXPECT_EQ(b.error().text().find(c.password), std::string::npos) << b.error().text();
  }
  fake.ClearRequests();
  auto r = Build("alice", "pw-alice", "", "stratum.example");
  // A site without a scheme is refused before any request is made, so no credentials are sent.
  EXPECT_EQ(fake.Requests().size(), 0u);
}

}  // namespace
}  // namespace stratumsdk
