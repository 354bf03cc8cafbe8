#include "stratum/orbit/log/sdk_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <thread>

#include "common/http/client.h"
#include "orbit_test_util.h"

namespace orbit::log {
namespace {

using orbit::testing::ReadFile;
using orbit::testing::SdkLogTest;

Settings FromEnv(std::map<std::string, std::string> env) {
  return SettingsFromEnvironment([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(SdkLogSettingsTest, ReadsVariablesInOrder) {
  Settings s = FromEnv({});
  EXPECT_FALSE(s.log_enabled);
  EXPECT_EQ(s.log_file_name, "orbit-sdk.log");
  EXPECT_EQ(s.skipped_tags, std::vector<std::string>{"ovf:License"});
  EXPECT_TRUE(s.log_requests);
  EXPECT_TRUE(s.log_responses);

  s = FromEnv({{"ORBIT_LOG_FILE", "x.log"}, {"ORBIT_LOG_ON_SCREEN", "err"}});
  EXPECT_TRUE(s.log_enabled);
  EXPECT_EQ(s.log_file_name, "");  // the screen wins over the file
  EXPECT_EQ(s.screen_target, "err");

  s = FromEnv({{"ORBIT_LOG_PASSWORDS", "1"}});
  EXPECT_TRUE(s.log_enabled);
  EXPECT_TRUE(s.log_passwords);

  s = FromEnv({{"ORBIT_LOG", "1"},
               {"ORBIT_LOG_SKIP_TAGS", "a:B,c"},
               {"ORBIT_LOG_FUNCTIONS", "Get.*,Set"},
               {"ORBIT_LOG_SKIP_HTTP_REQ", "1"},
               {"ORBIT_LOG_SKIP_HTTP_RESP", "y"},
               {"ORBIT_LOG_OVERWRITE", "1"},
               {"ORBIT_SHOW_REQ", "1"},
               {"ORBIT_SHOW_RESP", "1"}});
  EXPECT_EQ(s.skipped_tags, (std::vector<std::string>{"a:B", "c"}));
  EXPECT_EQ(s.logged_functions, (std::vector<std::string>{"Get.*", "Set"}));
  EXPECT_FALSE(s.log_requests);
  EXPECT_FALSE(s.log_responses);
  EXPECT_TRUE(s.overwrite_log && s.show_requests && s.show_responses);

  s = FromEnv({{"ORBIT_LOG", ""}, {"ORBIT_LOG_FILE", ""}});  // empty means unset
  EXPECT_FALSE(s.log_enabled);
}

TEST_F(SdkLogTest, FileIsPrivateStartsWithTagListAndAppends) {
  OpenLog({});
  Write("first");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "orbit-sdk.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = LogText();
  std::regex first(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ### WILL SKIP THE FOLLOWING TAGS: \[ovf:License\]\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find(" first\n"), std::string::npos);

  OpenLog({});  // append
  EXPECT_NE(LogText().find(" first\n"), std::string::npos);
  Settings overwrite;
  overwrite.overwrite_log = true;
  OpenLog(overwrite);  // emptied
  EXPECT_EQ(LogText().find(" first\n"), std::string::npos);
}

TEST_F(SdkLogTest, ScreenTargetsWinOverTheFile) {
  struct Case {
    const char* target;
    bool to_stderr;
  } cases[] = {{"err", true}, {"stderr", true}, {"stdout", false}, {"1", false}};
  std::string file = (dir_ / "screen-case.log").string();
  for (const auto& c : cases) {
    Settings s = FromEnv({{"ORBIT_LOG_FILE", file}, {"ORBIT_LOG_ON_SCREEN", c.target}});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = Configure(s);
    Write("on the screen");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok());
    const std::string& screen = c.to_stderr ? err : out;
    const std::string& other = c.to_stderr ? out : err;
    EXPECT_NE(screen.find("### WILL SKIP THE FOLLOWING TAGS: [ovf:License]\n"), std::string::npos) << c.target;
    EXPECT_NE(screen.find(" on the screen\n"), std::string::npos) << c.target;
    EXPECT_EQ(other.find("on the screen"), std::string::npos) << c.target;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.target;
  }
}

TEST_F(SdkLogTest, StartEntriesForFunctionsAndPasswords) {
  Settings s;
  s.logged_functions = {"GetOrg", "Set.*"};
  s.log_passwords = true;
  OpenLog(s);
  std::string text = LogText();
  EXPECT_NE(text.find("### WILL ONLY INCLUDE API LOGS FROM THE FOLLOWING FUNCTIONS: [GetOrg Set.*]\n"),
            std::string::npos);
  EXPECT_NE(text.find("ORBIT_LOG_PASSWORDS is set"), std::string::npos);
}

TEST_F(SdkLogTest, UnopenableFileIsAnError) {
  Settings s;
  s.log_enabled = true;
  s.log_file_name = (dir_ / "missing" / ".." / "missing" / "x.log").string();
  auto st = Configure(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "error opening log file " + s.log_file_name + " : open " +
                                   (dir_ / "missing" / "x.log").string() + ": no such file or directory");
  EXPECT_FALSE(Enabled());
}

TEST_F(SdkLogTest, InitLoggingEndsTheProcessWhenTheFileCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = (dir_ / "no-such-dir" / "orbit.log").string();
  EXPECT_EXIT(
      {
        setenv("ORBIT_LOG_FILE", path.c_str(), 1);
        InitLogging();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(SdkLogTest, ConcurrentEntriesStayWhole) {
  OpenLog({});
  const std::string body(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Write("T" + std::to_string(t) + " " + body + " end");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(LogText());
  std::string line;
  int entries = 0;
  std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T\d x{3000} end$)");
  while (std::getline(lines, line)) {
    if (line.find("WILL SKIP") != std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
    ++entries;
  }
  EXPECT_EQ(entries, 400);
}

TEST_F(SdkLogTest, HideSensitiveMasksEveryRule) {
  OpenLog({});
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"userPassword" : "s3cret", "x": "y"})", R"({"userPassword" : "********", "x": "y"})"},
      {R"({"password":"p"})", R"({"password":"********"})"},
      {R"(  <o:Password o:type="ext">hunter2</o:Password>)", R"(  <o:Password o:type="ext">******</o:Password>)"},
      {"a<e:CipherValue>Zm9v</e:CipherValue>b", "a<e:CipherValue>******</e:CipherValue>b"},
      {"<xenc:CipherValue>Zm9v</xenc:CipherValue>", "<xenc:CipherValue>******</xenc:CipherValue>"},
      {R"("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----")",
       R"("-----BEGIN CERTIFICATE-----******-----END CERTIFICATE-----")"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----abc-----END ENCRYPTED PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----******-----END ENCRYPTED PRIVATE KEY-----"},
      {"grant_type=refresh_token&refresh_token=abc.def+ghi", "grant_type=refresh_token&refresh_token=*******"},
      {R"({"access_token":"tok-1","token_type":"Bearer"})", R"({"access_token":*******","token_type":"Bearer"})"},
      {"{\n  \"access_token\": \"tok-1\",\n  \"refresh_token\": \"r-2\"\n}",
       "{\n  \"access_token\": *******\",\n  \"refresh_token\": *******\"\n}"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideSensitive(c.in, false), c.want) << c.in;

  Settings clear;
  clear.log_passwords = true;
  OpenLog(clear);
  EXPECT_EQ(HideSensitive(R"({"password":"p"})", false), R"({"password":"p"})");
  EXPECT_EQ(HideSensitive(R"({"password":"p"})", true), R"({"password":"********"})");
}

TEST_F(SdkLogTest, SanitizedHeaderMasksSecrets) {
  OpenLog({});
  HeaderMap in = {{"authorization", {"bearer abc"}},
                  {"X-Tolvane-Aerie-Access-Token", {"tok"}},
                  {"x-aerie-authorization", {"v1", "v2"}},
                  {"Config-Secret", {"s"}},
                  {"Accept", {"application/*+xml;version=37.2"}},
                  {"Authorization", {"SIGN token=\"abc\",signature=\"x\""}}};
  HeaderMap out = SanitizedHeader(in);
  HeaderMap want = {{"authorization", {"********"}},
                    {"X-Tolvane-Aerie-Access-Token", {"********"}},
                    {"x-aerie-authorization", {"********"}},
                    {"Config-Secret", {"********"}},
                    {"Accept", {"application/*+xml;version=37.2"}}};
  EXPECT_EQ(out, want);
  // The SIGN value is written at once, its token hidden and one quote added.
  EXPECT_NE(LogText().find("\tAuthorization: SIGN token=\"********\",signature=\"x\"\"\n"), std::string::npos);

  Settings clear;
  clear.log_passwords = true;
  OpenLog(clear);
  EXPECT_EQ(SanitizedHeader(in), in);
}

TEST_F(SdkLogTest, ResponseEntryCutsSkippedTags) {
  OpenLog({});
  enactor::http::Response resp;
  resp.status = 200;
  resp.status_line = "200 OK";
  resp.headers.Add("Content-Type", "application/xml");
  std::string body = "<Envelope><ovf:License a=\"1\">\nsecret terms\n</ovf:License><Other/></Envelope>";
  ProcessResponseOutput("orbit.caller", resp, body);
  std::string cut = "<Envelope>[SKIPPING 'ovf:License' TAG AT USER'S REQUEST]<Other/></Envelope>";
  std::string text = LogText();
  EXPECT_NE(text.find(fmt::format("Response text: [{} -> {}]\n{}\n", body.size(), cut.size(), cut)), std::string::npos)
      << text;
  EXPECT_NE(text.find("Response caller orbit.caller\n"), std::string::npos);
  EXPECT_NE(text.find("Response status 200 OK\n"), std::string::npos);
  EXPECT_NE(text.find("\tContent-Type: [application/xml]\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(80, '#')), std::string::npos);
}

TEST_F(SdkLogTest, RequestEntryAndCallerFilter) {
  Settings s;
  s.logged_functions = {"GetOrgByName"};
  OpenLog(s);
  enactor::http::Request req;
  req.method = "POST";
  req.url = "https://h/oauth/provider/token";
  req.headers.Add("Authorization", "bearer secret-token");
  std::string payload = "grant_type=refresh_token&refresh_token=rt-123";
  ProcessRequestOutput("orbit.SetToken-->orbit.getAccessToken", "POST", req.url, payload, req);
  EXPECT_EQ(LogText().find("Request caller"), std::string::npos);  // filtered out

  ProcessRequestOutput("controllers.pass-->orbit.GetOrgByName", "POST", req.url, payload, req);
  std::string text = LogText();
  EXPECT_NE(text.find("Request caller: controllers.pass-->orbit.GetOrgByName\n"), std::string::npos);
  EXPECT_NE(text.find("POST https://h/oauth/provider/token\n"), std::string::npos);
  EXPECT_NE(text.find("\tAuthorization: [********]\n"), std::string::npos);
  EXPECT_NE(
      text.find(fmt::format("Request data: [{}]\ngrant_type=refresh_token&refresh_token=*******\n", payload.size())),
      std::string::npos);
  EXPECT_EQ(text.find("rt-123"), std::string::npos);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

TEST(SdkLogCallerTest, ChainReadsOutermostFirstAndDropsBuilders) {
  EXPECT_EQ(FuncNameCallStack(), "");
  ORBIT_LOG_SCOPE("stratumsdk.NewStratumClientFromSecrets");
  {
    CallScope a("orbit.(*Client).GetAuthResponse");
    CallScope b("orbit.(*Client).NewRequest");  // a builder: dropped
    CallScope c("orbit.(*Client).newRequest");
    EXPECT_EQ(FuncNameCallStack(),
              "stratumsdk.NewStratumClientFromSecrets-->orbit.(*Client).GetAuthResponse-->orbit.(*Client).newRequest");
  }
  EXPECT_EQ(FuncNameCallStack(), "stratumsdk.NewStratumClientFromSecrets");
}

TEST(SdkLogBinaryTest, BinaryPayloads) {
  struct Case {
    std::string header, value, payload;
    bool want;
  } cases[] = {
      {"Content-Range", "bytes 0-9/10", "x", true},
      {"Content-Type", "application/vnd.stratum.media+xml; charset=utf-8", "x", true},
      {"Content-Type", "multipart/form-data; boundary=b", "x", true},
      {"Content-Type", "application/json", "see manifest.json", true},
      {"Content-Type", "application/json", "bundle.js", true},
      {"Content-Type", "application/json", "{\"a\":1}", false},
  };
  for (const auto& c : cases) {
    enactor::http::Request req;
    req.headers.Add(c.header, c.value);
    EXPECT_EQ(IsBinary(c.payload, req), c.want) << c.value << " " << c.payload;
  }
}

}  // namespace
}  // namespace orbit::log
