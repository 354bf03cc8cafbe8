/*
 * Checks how a server's description text becomes a version and a build date, and how a login
 * reports its session to the SDK log. The first tests feed date strings straight to
 * ParseBuildDate. The later ones start a DescribedServer whose description is set per case, log in
 * over HTTP and read the outcome from GetStratumFullVersion, from the log text or from the
 * requests the fake recorded. The description tests must open the log before the login they
 * examine, because the block is written during that login; Block then cuts it out of the log for
 * comparison.
 */
#include "stratum/orbit/session_info.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace orbit {
namespace {

using enactor::Context;
using namespace std::chrono;

// The rows with a time of day all name one instant, and the date-only rows name midnight UTC of
// that day. The offset row proves that the zone is applied and the fraction kept:
// 08:16:56.250+01:00 becomes 07:16:56.250 UTC.
TEST(BuildDateTest, LayoutsServersWrite) {
  const auto at = sys_days(2024y / March / 14) + hours(7) + minutes(16) + seconds(56);
  const auto day = sys_days(2024y / March / 14);
  struct Case {
    std::string text;
    system_clock::time_point want;
  } cases[] = {
      {"2024-03-14T07:16:56Z", at},
      {"2024-03-14T08:16:56.250+01:00", at + milliseconds(250)},
      {"2024-03-14 07:16:56", at},
      {"2024-03-14", day},
      {"2024/03/14", day},
      {"Thu, 14 Mar 2024 07:16:56 GMT", at},
      {"14 Mar 2024", day},
      {"March 14, 2024", day},
      {"Mar 14 2024 07:16:56 UTC", at},
      {"Thu Mar 14 07:16:56 UTC 2024", at},
  };
  for (const auto& c : cases) {
    auto got = ParseBuildDate(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// An order of day and month is never inferred, even where only one reading is possible: 14/03/2024
// is refused although 14 cannot be a month. 2024-02-30 fits a layout but fails the calendar check,
// so its error differs from that of text in no known layout.
TEST(BuildDateTest, RefusedDates) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"03/04/2024", "03/04/2024 has an ambiguous order of day and month"},
      {"14/03/2024", "14/03/2024 has an ambiguous order of day and month"},
      {"03.04.2024 10:00", "03.04.2024 10:00 has an ambiguous order of day and month"},
      {"2024-02-30", "2024-02-30 is not a calendar date"},
      {"Smarch 14 2024", "Smarch 14 2024 names no month"},
      {"yesterday", "yesterday is not in a known date layout"},
  };
  for (const auto& c : cases) {
    auto got = ParseBuildDate(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// A fake with the given server description and a logged-in session for it.
struct DescribedServer {
  // The description has to be in the options when fake is constructed, so it passes through
  // Options in the initialiser list. Organisation, role, user and token are added before Start, so
  // the server has its data from the first request on.
  explicit DescribedServer(const std::string& description, bool tls = false) : fake(Options(description, tls)) {
    fake.AddOrg({"acme", testing::kAcmeOrgUuid, "", {}});
    fake.AddRole({"Organization Administrator", {"Organization: View", "vApp: Create"}});
    fake.AddUser({"alice", "acme", testing::kAlicePassword, {"Organization Administrator"}});
    fake.AddToken({"rt-alice-canary-0123456789", "alice", "acme"});
    // A gtest ASSERT cannot be used in a constructor, so the result is kept here and each test
    // asserts started before it goes on.
    started = fake.Start().ok();
  }
  // Static because it runs while fake is still being built and must not touch members.
  static stratumfake::Options Options(const std::string& description, bool tls) {
    stratumfake::Options o;
    o.server_description = description;
    o.tls = tls;
    return o;
  }
  StratumClient Client() {
    StratumClient c = NewStratumClient(*ParseUrl(fake.BaseUrl() + "/api"), true);
    c.APIVersion = "37.2";
    return c;
  }
  stratumfake::FakeStratum fake;
  bool started = false;
};

// The description splits at the first run of blanks, and leading blanks are ignored. Each part
// fails with its own error: no text, a version without a date, a date that is refused, and a
// version with too few digits. 37.2 is refused even though its date is good.
TEST(StratumVersionTest, VersionAndBuildDateFromTheAdminDocument) {
  struct Case {
    std::string description;
    std::string want_error;  // of GetStratumFullVersion
  } cases[] = {
      {"37.2.0.22910571 2024-03-14T07:16:56Z", ""},
      {"  37.2.0.22910571   Thu, 14 Mar 2024 07:16:56 GMT", ""},
      {"", "no version information found"},
      {"37.2.0.22910571", "error getting version information from description 37.2.0.22910571"},
      {"37.2.0.1 03/04/2024",
       "[version 37.2.0.1] could not convert date 03/04/2024 to formal date: 03/04/2024 has an ambiguous order of day "
       "and month"},
      {"37.2 2024-03-14", "error getting version digits from version 37.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    DescribedServer server(c.description);
    ASSERT_TRUE(server.started);
    StratumClient cl = server.Client();
    ASSERT_TRUE(cl.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
    auto full = cl.GetStratumFullVersion(Context::Background());
    // An empty want_error stands for success, so this one comparison catches both an unexpected
    // error and an unexpected success.
    ASSERT_EQ(full.ok(), c.want_error.empty()) << (full.ok() ? "" : full.error().text());
    if (!full.ok()) {
      EXPECT_EQ(full.error().text(), c.want_error);
      continue;
    }
    // The rows that succeed describe the same version and instant in different layouts, so one
    // pair of expectations serves them.
    EXPECT_EQ(full->Version.original(), "37.2.0.22910571");
    EXPECT_EQ(full->Time, sys_days(2024y / March / 14) + hours(7) + minutes(16) + seconds(56));
  }
}

class SessionDescriptionTest : public testing::SdkLogTest {};

// The block a login writes, from the first line of stars to the last.
std::string Block(const std::string& log_text) {
  const std::string stars(80, '*');
  auto start = log_text.find(stars);
  auto end = log_text.rfind(stars);
  if (start == std::string::npos) return {};
  std::string raw = log_text.substr(start, end + stars.size() - start);
  // Drop the date prefix ("2026/12/15 05:31:51 ") that starts every entry.
  std::string out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t nl = raw.find('\n', at);
    std::string line = raw.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // The prefix is 20 characters long, with slashes at 4 and 7 and a colon at 13. The length test
    // comes first, so that short lines such as "{" are not indexed past their end.
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') line = line.substr(20);
    out += line + "\n";
    // The cut ends on a star without a newline, so the last line leaves the loop here, after it
    // was given the newline that the expected text has.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The three ways to log in must write the same block, differing only in ConnectionType.
TEST_F(SessionDescriptionTest, EveryLoginKindWritesTheDescription) {
  struct Case {
    std::string kind;
    std::string connection;
  } cases[] = {
      {"password", "Username + password"},
      {"api-token", "API Access token"},
      {"bearer", "Bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    DescribedServer server("37.2.0.22910571 2024-03-14T07:16:56Z", /*tls=*/true);
    ASSERT_TRUE(server.started);
    std::string bearer;
    // A bearer login needs the token of an existing session, so one is opened with the password
    // first, before the log is opened, and its description stays out of the compared text.
    if (c.kind == "bearer") {
      StratumClient first = server.Client();
      ASSERT_TRUE(first.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
      bearer = first.StratumToken;
    }
    // Block spans from the first stars to the last, so a block left by the previous kind would be
    // joined to this one.
    std::filesystem::remove(dir_ / "orbit-sdk.log");
    OpenLog({});
    StratumClient cl = server.Client();
    if (c.kind == "password") {
      ASSERT_TRUE(cl.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
    } else if (c.kind == "api-token") {
      ASSERT_TRUE(cl.SetToken(Context::Background(), "acme", "API-token", "rt-alice-canary-0123456789").ok());
    } else {
      ASSERT_TRUE(cl.SetToken(Context::Background(), "acme", "X-Tolvane-Aerie-Access-Token", bearer).ok());
    }
    const std::string stars(80, '*');
    // The whole text is compared, including the single space before the closing brace, so a change
    // of indentation fails here.
    EXPECT_EQ(Block(LogText()), stars + "\nSTART SESSION INFO\n" + stars +
                                    "\n"
                                    "{\n"
                                    "  \"User\": \"alice\",\n"
                                    "  \"Org\": \"acme\",\n"
                                    "  \"Roles\": [\n"
                                    "   \"Organization Administrator\"\n"
                                    "  ],\n"
                                    "  \"Rights\": [\n"
                                    "   \"Organization: View\",\n"
                                    "   \"vApp: Create\"\n"
                                    "  ],\n"
                                    "  \"Version\": \"37.2.0.22910571\",\n"
                                    "  \"ConnectionType\": \"" +
                                    c.connection + "\"\n" + " }\n" + stars + "\nEND SESSION INFO\n" + stars + "\n");
    (void)log::Configure(log::Settings{});
  }
}

// One 403 on the role request costs only the rights: the role name is still listed, Rights becomes
// null and the login succeeds.
TEST_F(SessionDescriptionTest, ARoleThatCannotBeReadIsSkipped) {
  DescribedServer server("37.2.0.22910571 2024-03-14T07:16:56Z", /*tls=*/true);
  ASSERT_TRUE(server.started);
  server.fake.FailNext("GET", "/cloudapi/1.0.0/roles/", 403, 1, R"({"minorErrorCode":"FORBIDDEN","message":"no"})",
                       "application/json");
  OpenLog({});
  StratumClient cl = server.Client();
  ASSERT_TRUE(cl.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
  std::string block = Block(LogText());
  EXPECT_NE(block.find("\"Roles\": [\n   \"Organization Administrator\"\n  ],\n  \"Rights\": null,"), std::string::npos)
      << block;
}

// The login succeeds while the log gets the reason. The start line must be missing too, so a
// failed collection leaves no partial block.
TEST_F(SessionDescriptionTest, FailuresAreLoggedAndNeverReachTheLogin) {
  // Over plain http the organisation addresses are not https, so the admin view of the
  // organisation cannot be found by its identifier.
  DescribedServer server("37.2.0.22910571 2024-03-14T07:16:56Z", /*tls=*/false);
  ASSERT_TRUE(server.started);
  OpenLog({});
  StratumClient cl = server.Client();
  ASSERT_TRUE(cl.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
  std::string text = LogText();
  EXPECT_NE(text.find("no session info collected: [ENF] entity not found\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("START SESSION INFO"), std::string::npos);
}

// TLS is on, as in the tests where the description is collected, so the zero counts come from the
// closed log and not from a failed lookup. A password login and a token login are both covered.
TEST_F(SessionDescriptionTest, NoRequestOfTheDescriptionWhileTheLogIsOff) {
  DescribedServer server("37.2.0.22910571 2024-03-14T07:16:56Z", /*tls=*/true);
  ASSERT_TRUE(server.started);
  StratumClient cl = server.Client();
  ASSERT_TRUE(cl.GetAuthResponse(Context::Background(), "alice", testing::kAlicePassword, "acme").ok());
  ASSERT_TRUE(cl.SetToken(Context::Background(), "acme", "API-token", "rt-alice-canary-0123456789").ok());
  for (const char* path : {"/cloudapi/1.0.0/sessions/current", "/api/admin", "/cloudapi/1.0.0/roles/"}) {
    EXPECT_EQ(server.fake.CountRequests("GET", path), 0u) << path;
  }
  EXPECT_EQ(server.fake.CountRequests("GET", "/api/org"), 1u);  // the token check only
}

}  // namespace
}  // namespace orbit
