/*
 * Drives StratumClient against a FakeStratum over real HTTP and checks both what the client
 * returns and what the server saw. A password login first reads the version list to find the login
 * address and then posts credentials; a token login posts a refresh token or takes a bearer token
 * as given, and then checks it with a request. SessionClientTest seeds the fake before starting
 * it, and tests that count requests clear the record or start from a fresh one. The last tests
 * compare the log file and captured screen output with the credentials used.
 */
#include "stratum/orbit/stratum_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_stratum.h"
#include "orbit_test_util.h"

namespace orbit {
namespace {

using enactor::Context;
using stratumfake::VersionEntry;

// These values are distinctive on purpose: SecretCanary searches whole logs for them, and a common
// word could match by chance.
constexpr const char* kAdminPassword = "Adm1n-pa55-canary";
constexpr const char* kAlicePassword = "Al1ce-pa55-canary";
constexpr const char* kSystemRefresh = "rt-system-canary-0123456789";
constexpr const char* kAcmeRefresh = "rt-acme-canary-0123456789";

// Collects six bits per character and emits a byte once eight are there; bits is the number held
// minus eight. For "TWFu", T (19) gives bits -2 and W (22) gives 4, with val 1238, and 1238 >> 4
// is 77, "M". Decoding stops quietly at padding or at a character outside the alphabet.
std::string Base64Decode(std::string_view in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    if (c == '=' || at == nullptr) break;
    val = (val << 6) + static_cast<int>(at - alphabet);
    bits += 6;
    if (bits >= 0) {
      // Bits of earlier bytes stay in val, so the mask is needed: after F, val >> 2 is 19809,
      // whose low byte is 97, "a".
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Owns one fake per test, so recorded requests and the version list do not carry over between
// tests.
class SessionClientTest : public orbit::testing::SdkLogTest {
 protected:
  void SetUp() override {
    SdkLogTest::SetUp();
    // Options is virtual and is called from SetUp, not from a constructor, so a derived fixture's
    // override takes effect.
    fake_ = std::make_unique<stratumfake::FakeStratum>(Options());
    Seed();
    ASSERT_TRUE(fake_->Start().ok());
  }
  virtual stratumfake::Options Options() { return {}; }
  // The organisation "a/b" is there because its slash has to be escaped in a token path.
  void Seed() {
    fake_->AddOrg({"system", "", "", {}});
    fake_->AddOrg({"acme", "", "", {{"vdc-1", ""}}});
    fake_->AddOrg({"a/b", "", "", {}});
    fake_->AddUser({"administrator", "system", kAdminPassword, {"System Administrator"}});
    fake_->AddUser({"alice", "acme", kAlicePassword, {"Organization Administrator"}});
    fake_->AddToken({kSystemRefresh, "administrator", "system"});
    fake_->AddToken({kAcmeRefresh, "alice", "acme"});
    fake_->AddToken({"rt-ab", "bob", "a/b"});
  }
  // Certificate checking stays on unless a test asks otherwise. The version set here replaces the
  // default, and the expected Accept headers and error texts depend on it.
  StratumClient NewClient(bool insecure = false) {
    StratumClient c = NewStratumClient(*ParseUrl(fake_->BaseUrl() + "/api"), insecure);
    c.APIVersion = "37.2";
    return c;
  }
  // rfind with position 0 matches only at the start of the path, so it is a prefix test. Both
  // "/cloudapi" and "/oauth" are used as prefixes to tell password logins from token exchanges.
  std::vector<stratumfake::LoggedRequest> Posts(std::string_view prefix) {
    std::vector<stratumfake::LoggedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.method == "POST" && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<stratumfake::FakeStratum> fake_;
};

// The lookup function is passed in, so the process environment is not touched. A variable that is
// unset and one that is empty both give the default 36.0, while malformed text is an error and
// does not fall back.
TEST(ApiVersionEnvironmentTest, ValidatesOnce) {
  auto env = [](const char* value) {
    return [value](const char* name) -> const char* {
      return std::string_view(name) == "ORBIT_API_VERSION" ? value : nullptr;
    };
  };
  EXPECT_EQ(*ApiVersionFromEnvironment(env(nullptr)), "36.0");
  EXPECT_EQ(*ApiVersionFromEnvironment(env("")), "36.0");
  EXPECT_EQ(*ApiVersionFromEnvironment(env("38.0")), "38.0");
  auto bad = ApiVersionFromEnvironment(env("abc"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "unable to initialize Stratum client from environment variable ORBIT_API_VERSION. Version 'abc' is not "
            "valid: Malformed version: abc");
}

// Settings are checked on the object alone; the empty request record shows that the network is
// first used by a login or a version query.
TEST_F(SessionClientTest, ConstructionMakesNoRequest) {
  StratumClient c = NewStratumClient(*ParseUrl(fake_->BaseUrl() + "/api"), true);
  EXPECT_EQ(c.UserAgent, "orbit-sdk");
  EXPECT_EQ(c.MaxRetryTimeout, 60);
  EXPECT_TRUE(c.StratumToken.empty());
  ASSERT_NE(c.Http, nullptr);
  EXPECT_TRUE(c.Http->options().tls.insecure_skip_verify);
  EXPECT_EQ(c.Http->options().timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.Http->options().tls_handshake_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(fake_->Requests().empty());
}

// The entries for 37.0 and 37.1 point at a port where no login can succeed, so a successful login
// proves that the 37.2 entry was picked and not the first or nearest one.
TEST_F(SessionClientTest, PasswordLoginUsesTheLoginUrlOfTheExactVersion) {
  fake_->SetVersions({{"37.0", "http://127.0.0.1:1/api/sessions", false},
                      {"37.1", "http://127.0.0.1:1/api/sessions", false},
                      {"37.2", "", false}});
  StratumClient c = NewClient();
  auto resp = c.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_FALSE(c.StratumToken.empty());
  EXPECT_EQ(c.StratumAuthHeader, "X-Tolvane-Aerie-Access-Token");
  EXPECT_EQ(c.QueryHREF.String(), fake_->BaseUrl() + "/api/query");
  EXPECT_EQ(c.sessionHREF.String(), fake_->BaseUrl() + "/cloudapi/1.0.0/sessions");
}

// The second row separates two steps: 37.2.0 passes the check that 37.2 is supported, but no login
// address is found for it, so the URL in the error has neither scheme nor host. In the third row
// one unreadable entry is enough to fail the check.
TEST_F(SessionClientTest, VersionFailuresBeforeLogin) {
  struct Case {
    std::vector<VersionEntry> versions;
    std::string want;
  } cases[] = {
      {{{"37.0", "", false}, {"37.1", "", false}},
       "error finding LoginUrl: could not find valid version for login: API version 37.2 is not supported: version = "
       "37.2 is not supported"},
      {{{"37.2.0", "", false}}, "error authorizing: error parsing URL :///cloudapi/1.0.0/sessions"},
      {{{"banana", "", false}},
       "error finding LoginUrl: could not find valid version for login: API version 37.2 is not supported: cannot "
       "match "
       "version: [ERROR] unable to parse version banana : Malformed version: banana"},
  };
  for (const auto& c : cases) {
    fake_->SetVersions(c.versions);
    StratumClient cl = NewClient();
    auto resp = cl.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), c.want);
  }
  // Requests are not cleared in the loop, so this covers all three rows: no credentials were
  // posted.
  EXPECT_TRUE(Posts("/cloudapi").empty());
}

// The provider path is chosen without regard to case, yet the credentials keep the organisation as
// typed: "SYSTEM" is sent as administrator@SYSTEM.
TEST_F(SessionClientTest, LoginPathsForSystemAndTenant) {
  struct Case {
    std::string user, password, org, path;
    bool sysadmin;
  } cases[] = {
      {"administrator", kAdminPassword, "SYSTEM", "/cloudapi/1.0.0/sessions/provider", true},
      {"administrator", kAdminPassword, "system", "/cloudapi/1.0.0/sessions/provider", true},
      {"alice", kAlicePassword, "acme", "/cloudapi/1.0.0/sessions", false},
  };
  for (const auto& c : cases) {
    fake_->ClearRequests();
    StratumClient cl = NewClient();
    auto resp = cl.GetAuthResponse(Context::Background(), c.user, c.password, c.org);
    ASSERT_TRUE(resp.ok()) << c.org << ": " << resp.error().text();
    EXPECT_EQ(cl.IsSysAdmin, c.sysadmin);
    auto posts = Posts("/cloudapi");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, c.path);
    std::string auth = posts[0].Header("Authorization");
    ASSERT_EQ(auth.rfind("Basic ", 0), 0u);
    // The six characters skipped are "Basic " with its blank, which the assertion above has
    // confirmed.
    EXPECT_EQ(Base64Decode(auth.substr(6)), c.user + "@" + c.org + ":" + c.password);
    EXPECT_EQ(posts[0].Header("Accept"), "application/*;version=37.2");
    EXPECT_EQ(posts[0].Header("User-Agent"), "orbit-sdk");
  }
}

// Missing items are reported together in one error, in the order user, password, org.
TEST_F(SessionClientTest, MissingItemsAndRefusedLogins) {
  struct Case {
    std::string user, password, org;
    std::string want;
  } cases[] = {
      {"alice", "", "acme",
       "error authorizing: authorization is not possible because of these missing items: [password]"},
      {"", "", "",
       "error authorizing: authorization is not possible because of these missing items: [user password org]"},
      {"alice", "wrong", "acme",
       "error authorizing: received response HTTP 401 (Unauthorized). Please check if your credentials are valid"},
  };
  for (const auto& c : cases) {
    fake_->ClearRequests();
    StratumClient cl = NewClient();
    auto resp = cl.GetAuthResponse(Context::Background(), c.user, c.password, c.org);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), c.want);
    // Only the wrong password reaches the server; missing items stop the login before a POST.
    EXPECT_EQ(Posts("/cloudapi").size(), c.password == "wrong" ? 1u : 0u);
  }

  fake_->FailNext("POST", "/cloudapi/1.0.0/sessions", 403, 1);
  StratumClient cl = NewClient();
  auto forbidden = cl.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme");
  // Unlike a 401, a 403 comes back as a successful result that holds the status. A caller must
  // look at the status or the token, since ok() alone does not mean logged in.
  ASSERT_TRUE(forbidden.ok());
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(cl.StratumToken, "");
}

// Two logins and a version query on one client share a single fetched list, so the list belongs to
// the client and outlives a login.
TEST_F(SessionClientTest, VersionListIsFetchedOnce) {
  StratumClient c = NewClient();
  ASSERT_TRUE(c.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme").ok());
  ASSERT_TRUE(c.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme").ok());
  EXPECT_TRUE(c.APIStratumMaxVersionIs(Context::Background(), ">= 31"));
  EXPECT_EQ(fake_->CountRequests("GET", "/api/versions"), 1u);
  EXPECT_EQ(c.Http->ConnectionsOpened(), 1u);  // one kept-alive connection for the session
}

// The constraint is tested against the highest listed version: 37.2 and 38.0 give 38.0, which is
// not below 37.2, while 35.0 and 36.1 give 36.1, which is. False also covers what cannot be
// decided: an unreadable constraint, an empty list, or one unreadable entry beside a version that
// would match.
TEST_F(SessionClientTest, VersionTests) {
  struct Case {
    std::vector<VersionEntry> versions;
    std::string constraint;
    bool want;
  } cases[] = {
      {{{"37.2", "", false}, {"38.0", "", false}}, "<37.2", false},
      {{{"35.0", "", true}, {"36.1", "", false}}, "<37.2", true},
      {{{"36.1", "", false}}, "not a constraint", false},
      {{}, ">= 31", false},
      {{{"37.2", "", false}, {"junk", "", false}}, ">= 31", false},
  };
  for (const auto& c : cases) {
    fake_->SetVersions(c.versions);
    StratumClient cl = NewClient();
    EXPECT_EQ(cl.APIStratumMaxVersionIs(Context::Background(), c.constraint), c.want) << c.constraint;
  }
  StratumClient cl = NewClient();
  // This check uses the client's own APIVersion, 37.2, and not the server's list, so "< 37.2"
  // fails on equality.
  EXPECT_TRUE(cl.APIClientVersionIs("> 31.0"));
  EXPECT_FALSE(cl.APIClientVersionIs("< 37.2"));
  EXPECT_FALSE(cl.APIClientVersionIs("what"));
}

// Versions are compared by value but returned as the server wrote them, so the leading "v" stays.
// The list must be fetched first; before that the call reports an error and does not fetch by
// itself.
TEST_F(SessionClientTest, MaxSupportedVersionAsWritten) {
  fake_->SetVersions({{"37.2.0", "", false}, {"v38.0", "", true}, {"36.1", "", false}});
  StratumClient cl = NewClient();
  EXPECT_FALSE(cl.MaxSupportedVersion().ok());  // nothing fetched yet
  EXPECT_EQ(cl.MaxSupportedVersion().error().text(), "could not identify supported versions");
  ASSERT_TRUE(cl.stratumFetchSupportedVersions(Context::Background()).ok());
  EXPECT_EQ(*cl.MaxSupportedVersion(), "v38.0");
}

// The organisation decides the path and the IsSysAdmin flag. For "a/b" the slash must travel as
// %2F, or it would split the name into two path segments.
TEST_F(SessionClientTest, TokenExchangePaths) {
  struct Case {
    std::string org, token, path;
    bool sysadmin;
  } cases[] = {
      {"system", kSystemRefresh, "/oauth/provider/token", true},
      {"acme", kAcmeRefresh, "/oauth/tenant/acme/token", false},
      {"a/b", "rt-ab", "/oauth/tenant/a%2Fb/token", false},
  };
  for (const auto& c : cases) {
    fake_->ClearRequests();
    StratumClient cl = NewClient();
    auto st = cl.SetToken(Context::Background(), c.org, "API-token", c.token);
    ASSERT_TRUE(st.ok()) << c.org << ": " << st.error().text();
    auto posts = Posts("/oauth");
    ASSERT_EQ(posts.size(), 1u);
    // The target is compared, not the path, to see the escaping as it was sent.
    EXPECT_EQ(posts[0].target, c.path);
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].Header("Accept"), "");  // no token yet, so no versioned Accept
    EXPECT_TRUE(cl.UsingAccessToken);
    EXPECT_FALSE(cl.UsingBearerToken);
    EXPECT_EQ(cl.IsSysAdmin, c.sysadmin);
    EXPECT_EQ(cl.StratumAuthHeader, "X-Tolvane-Aerie-Access-Token");
    // The token check carries the new token.
    auto all = fake_->Requests();
    // The log is closed here, so no session description requests follow and the token check is the
    // last one recorded.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().path, "/api/org");
    EXPECT_EQ(all.back().Header("X-Tolvane-Aerie-Access-Token"), cl.StratumToken);
    EXPECT_EQ(all.back().Header("Authorization"), "bearer " + cl.StratumToken);
    EXPECT_EQ(all.back().status, 200);
  }
}

// The second argument of SetToken selects the route: "API-token" exchanges the value first, while
// the header name uses it directly as a session token. The two therefore fail at different steps,
// with different error prefixes.
TEST_F(SessionClientTest, TokenLoginFailures) {
  StratumClient cl = NewClient();
  auto st = cl.SetToken(Context::Background(), "system", "API-token", kAcmeRefresh);  // a tenant token as provider
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "error getting bearer token: error authorizing service account: error in HTTP POST request: BAD_REQUEST - "
            "invalid refresh token");

  StratumClient bearer = NewClient();
  auto bad = bearer.SetToken(Context::Background(), "acme", "X-Tolvane-Aerie-Access-Token", "not-a-session");
  ASSERT_FALSE(bad.ok());
  // The flag is set although the check failed, so it tells which kind of token was tried and not
  // that the token works.
  EXPECT_TRUE(bearer.UsingBearerToken);
  EXPECT_EQ(
      bad.error().text(),
      "error connecting to Stratum using token: API Error: 401: Either no credentials or invalid credentials were "
      "supplied");
}

// Repeats the fixture with a TLS server; seeding and client creation are inherited.
class SessionClientTlsTest : public SessionClientTest {
  stratumfake::Options Options() override {
    stratumfake::Options o;
    o.tls = true;
    return o;
  }
};

TEST_F(SessionClientTlsTest, SelfSignedCertificateNeedsInsecure) {
  ASSERT_EQ(fake_->BaseUrl().rfind("https://", 0), 0u);
  StratumClient strict = NewClient(false);
  auto refused = strict.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme");
  ASSERT_FALSE(refused.ok());
  // Only the start of the message is compared, since the rest comes from the transport layer.
  EXPECT_EQ(refused.error().text().rfind("error finding LoginUrl: could not find valid version for login: could not "
                                         "retrieve supported versions: error fetching versions: ",
                                         0),
            0u)
      << refused.error().text();
  // The handshake fails before HTTP begins, so the server has recorded nothing, not even the
  // version request.
  EXPECT_TRUE(fake_->Requests().empty());

  StratumClient insecure = NewClient(true);
  auto resp = insecure.GetAuthResponse(Context::Background(), "alice", kAlicePassword, "acme");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_FALSE(insecure.StratumToken.empty());
}

// With every log and dump switched on except ORBIT_LOG_PASSWORDS, no secret reaches the
// log file or the screen.
TEST_F(SessionClientTest, SecretCanary) {
  // log_passwords keeps its default, so masking is in force while both screen dumps are on.
  log::Settings s;
  s.show_requests = true;
  s.show_responses = true;
  OpenLog(s);
  ::testing::internal::CaptureStdout();
  StratumClient by_password = NewClient();
  auto resp = by_password.GetAuthResponse(Context::Background(), "administrator", kAdminPassword, "system");
  StratumClient by_token = NewClient();
  auto st = by_token.SetToken(Context::Background(), "acme", "API-token", kAcmeRefresh);
  // The capture ends before the assertions, because a failed ASSERT returns from the test and
  // would leave stdout captured.
  std::string screen = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  ASSERT_TRUE(st.ok()) << st.error().text();

  std::string log_text = LogText();
  // The masked forms must be present first; otherwise an empty log or screen would pass the search
  // for secrets below.
  ASSERT_NE(log_text.find("refresh_token=*******"), std::string::npos) << log_text;
  ASSERT_NE(log_text.find("\"access_token\": *******\""), std::string::npos);
  ASSERT_NE(log_text.find("Request caller: orbit.(*Client).SetToken-->orbit.(*Client).GetBearerTokenFromApiToken-->"
                          "orbit.(*Client).getAccessToken"),
            std::string::npos);
  ASSERT_NE(screen.find("** REQUEST **"), std::string::npos);
  ASSERT_NE(screen.find("## RESPONSE ##"), std::string::npos);
  for (const std::string& secret :
       {std::string(kAdminPassword), std::string(kAcmeRefresh), by_password.StratumToken, by_token.StratumToken}) {
    // find matches an empty string at position 0, so an empty token would be reported below as a
    // leak instead of as a missing token.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "log holds " << secret;
    EXPECT_EQ(screen.find(secret), std::string::npos) << "screen holds " << secret;
  }
}

// The two log switches act differently on the screen: log_requests off silences the request dump
// as well, while log_responses off keeps responses out of the file only and the screen still shows
// them, masked.
TEST_F(SessionClientTest, ScreenDumpsFollowTheirSwitches) {
  log::Settings s;
  s.log_requests = false;  // ORBIT_LOG_SKIP_HTTP_REQ silences the request dump too
  s.log_responses = false;
  s.show_requests = true;
  s.show_responses = true;
  OpenLog(s);
  ::testing::internal::CaptureStdout();
  StratumClient cl = NewClient();
  ASSERT_TRUE(cl.SetToken(Context::Background(), "acme", "API-token", kAcmeRefresh).ok());
  std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(screen.find("** REQUEST **"), std::string::npos);
  EXPECT_NE(screen.find("## RESPONSE ##"), std::string::npos);
  EXPECT_NE(screen.find("\"access_token\": *******\""), std::string::npos);
  EXPECT_EQ(LogText().find("Response text"), std::string::npos);

  // Only log_passwords changes, so the token seen in the second dump is due to that switch alone.
  log::Settings clear = s;
  clear.log_passwords = true;
  OpenLog(clear);
  ::testing::internal::CaptureStdout();
  StratumClient again = NewClient();
  ASSERT_TRUE(again.SetToken(Context::Background(), "acme", "API-token", kAcmeRefresh).ok());
  screen = ::testing::internal::GetCapturedStdout();
  // The search uses the second client's own token, which was issued after the log was reopened.
  EXPECT_NE(screen.find(again.StratumToken), std::string::npos);  // in clear when asked for
}

}  // namespace
}  // namespace orbit
