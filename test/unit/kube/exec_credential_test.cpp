// Exec credential plugins of kubeconfig users, run by the REST client against a kube-sim
// that asks for a bearer token: small shell scripts written by the tests play the plugin.
#include "kube/exec_credential.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/kube/kube_sim.h"
#include "kube/api_error.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An empty group is the core API group of Kubernetes, where namespaces belong.
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
constexpr const char* kV1 = "client.authentication.k8s.io/v1";

// Prints an ExecCredential with the token in $STATE/token, counts its runs in $STATE/runs
// and keeps the KUBERNETES_EXEC_INFO it was given in $STATE/info.
constexpr const char* kTokenPlugin = R"sh(#!/bin/sh
echo run >> "$STATE/runs"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$STATE/info"
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"%s"%s}}' \
  "$API_VERSION" "$(cat "$STATE/token")" "$EXTRA"
)sh";

// Each test gets its own directory, which serves as the mailbox between test and plugin: the
// script reads the token from it and leaves its run count and input there. The usual path is
// WriteFile for the script, then Client, which writes a kubeconfig, loads it and builds the REST
// client; the plugin starts when a request needs a credential. Changing the token in the simulator
// and in the file separately decides whether a new run can help.
class ExecCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one program.
    dir_ = fs::temp_directory_path() / fmt::format("exec_credential_test_{}_{}", getpid(), counter_++);
    fs::create_directories(dir_);
    fakes::KubeSimOptions o;
    // The simulator and the token file start with the same value, so a request succeeds unless a
    // test changes one of them.
    o.token = "secret-one";
    sim_ = std::make_unique<fakes::KubeSim>(o);
    ASSERT_TRUE(sim_->Start().ok());
    WriteFile("token", "secret-one");
  }
  void TearDown() override {
    sim_->Stop();
    fs::remove_all(dir_);
  }

  void WriteFile(const std::string& name, const std::string& text, bool executable = false) {
    // The stream is a temporary and is closed at the end of the statement. That matters for
    // scripts, as Linux refuses to execute a file that is still open for writing.
    std::ofstream(dir_ / name, std::ios::trunc) << text;
    if (executable) ::chmod((dir_ / name).c_str(), 0755);
  }
  std::string ReadFile(const std::string& name) {
    // A file that does not exist reads as empty text, so Runs() gives 0 before the first run.
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Runs() {
    std::string runs = ReadFile("runs");
    // The plugin appends one line per run, so the number of line breaks is the number of runs.
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // A kubeconfig for the sim whose user "robot" gets its credentials from `command`.
  Result<RestConfig> Config(const std::string& command, const std::string& extra = "",
                            const std::string& api_version = kV1) {
    // Doubled braces are literal ones for fmt. The extra text contains quotation marks, so it is
    // inserted as a JSON string, whose escapes YAML understands as well.
    std::string yaml = fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: sim
  cluster: {{server: "{}"}}
contexts:
- name: sim
  context: {{cluster: sim, user: robot}}
current-context: sim
users:
- name: robot
  user:
    exec:
      apiVersion: {}
      command: {}
      args: [--flag]
      provideClusterInfo: true
      env:
      - {{name: STATE, value: "{}"}}
      - {{name: API_VERSION, value: "{}"}}
      - {{name: EXTRA, value: {}}}
)",
                                   sim_->url(), api_version, command, dir_.string(), api_version, json(extra).dump());
    // The place of this file matters: a relative command such as "./plugin.sh" is resolved against
    // the kubeconfig's directory, where the tests put their scripts.
    WriteFile("kubeconfig", yaml);
    return LoadKubeconfig({(dir_ / "kubeconfig").string()}, "", true);
  }

  std::unique_ptr<RestClient> Client(const std::string& command, const std::string& extra = "",
                                     const std::string& api_version = kV1) {
    // Failures are reported with EXPECT and a null pointer, because ASSERT cannot be used in a
    // function that returns a value. Callers therefore check the pointer before using it.
    auto cfg = Config(command, extra, api_version);
    EXPECT_TRUE(cfg.ok()) << cfg.error().text();
    if (!cfg.ok()) return nullptr;
    auto c = RestClient::New(*cfg);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::unique_ptr<fakes::KubeSim> sim_;
  // The minute starts when the fixture is created and covers the whole test, so a request that
  // hangs ends in an error.
  Context ctx_ = Context::Background().WithTimeout(60s);
};

TEST_F(ExecCredentialTest, ATokenIsCachedAndThePluginSeesItsEnvironment) {
  WriteFile("plugin.sh", kTokenPlugin, true);
  for (const char* version : {kV1, "client.authentication.k8s.io/v1beta1"}) {
    // Clearing the counter lets each version start from zero, since both rounds share the
    // directory.
    std::remove((dir_ / "runs").c_str());
    auto client = Client("./plugin.sh", "", version);  // relative: to the kubeconfig's directory
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get(ctx_, kNamespaces, "", "default").ok()) << version;
    // Three requests and one run: the token from the first request was reused for the other two.
    EXPECT_EQ(Runs(), 1) << version;
    json info = json::parse(ReadFile("info"));
    EXPECT_EQ(info["apiVersion"], version);
    EXPECT_EQ(info["kind"], "ExecCredential");
    EXPECT_EQ(info["spec"]["interactive"], false);
    // The cluster part is there because the kubeconfig sets provideClusterInfo; it tells the
    // plugin which server the credential is for.
    EXPECT_EQ(info["spec"]["cluster"]["server"], sim_->url());
  }
}

TEST_F(ExecCredentialTest, AnExpiredCredentialRunsThePluginAgain) {
  WriteFile("plugin.sh", kTokenPlugin, true);
  struct Case {
    std::string expiry;
    int want_runs;
  };
  const std::vector<Case> cases = {
      {"2001-01-01T00:00:00Z", 3},  // already expired: every request runs it
      {"2099-01-01T00:00:00Z", 1},  // far off: once
      {"", 1},                      // none: once
  };
  for (const auto& c : cases) {
    std::remove((dir_ / "runs").c_str());
    // The script puts this text right after the token inside the status object, which is why it
    // begins with a comma. For an empty expiry the member is left out altogether.
    std::string extra = c.expiry.empty() ? "" : fmt::format(",\"expirationTimestamp\":\"{}\"", c.expiry);
    // A new client per case keeps the credential of the case before from being reused.
    auto client = Client("./plugin.sh", extra);
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto got = client->Get(ctx_, kNamespaces, "", "default");
      ASSERT_TRUE(got.ok()) << c.expiry << ": " << got.error().text();
    }
    EXPECT_EQ(Runs(), c.want_runs) << c.expiry;
  }
}

TEST_F(ExecCredentialTest, A401RunsThePluginAgainOnceAndTheRequestSucceeds) {
  WriteFile("plugin.sh", kTokenPlugin, true);
  // This test gives the command as an absolute path, the other form besides the relative one.
  auto client = Client(fmt::format("{}/plugin.sh", dir_.string()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Get(ctx_, kNamespaces, "", "default").ok());
  ASSERT_EQ(Runs(), 1);

  // The old token expires on the server; the plugin now hands out the new one.
  sim_->SetToken("secret-two");
  // The client still holds "secret-one". Its request is refused, the plugin runs and prints the
  // new token, and the same Get succeeds, so the caller notices nothing but a second run.
  WriteFile("token", "secret-two");
  auto got = client->Get(ctx_, kNamespaces, "", "default");
  EXPECT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Runs(), 2);

  // So does a watch.
  sim_->SetToken("secret-three");
  WriteFile("token", "secret-three");
  int events = 0;
  // The callback returns whether to go on. The first event raises the count to 1, the comparison
  // is false and the watch ends.
  Status watched = client->Watch(ctx_, kNamespaces, "", {}, [&](const WatchEvent&) { return ++events < 1; });
  EXPECT_TRUE(watched.ok()) << watched.error().text();
  EXPECT_EQ(events, 1);
  EXPECT_EQ(Runs(), 3);

  // A plugin whose fresh token is refused too: one more run, then the 401 stands.
  sim_->SetToken("secret-four");
  // The token file is left at "secret-three" on purpose. The cached token is refused, the plugin
  // runs once and prints the same one, and the second refusal goes to the caller. Without that
  // limit a plugin with a bad token would be run in an endless loop.
  auto refused = client->Get(ctx_, kNamespaces, "", "default");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ApiStatusOf(refused.error())->code, 401);
  EXPECT_EQ(Runs(), 4);
  // The tokens in this test begin with "secret", so one search is enough to show that none of them
  // got into the error.
  EXPECT_EQ(refused.error().text().find("secret"), std::string::npos) << refused.error().text();
}

TEST_F(ExecCredentialTest, FailingPluginsGiveErrorsThatNameTheUserAndHideTheCredential) {
  struct Case {
    std::string name, script, want;
  };
  // The printed credentials contain the word "secret", so the check at the end of the loop can
  // find a leak. In the exit code case a token is printed as well, yet the exit code 3 decides,
  // and the line from standard error is passed on to the user.
  const std::vector<Case> cases = {
      {"not JSON", "#!/bin/sh\necho 'token: secret-one'\n", "is not an ExecCredential (not a JSON object)"},
      {"exit code",
       "#!/bin/sh\necho '{\"status\":{\"token\":\"secret-one\"}}'\necho 'no credentials here' >&2\nexit 3\n",
       "the plugin exited with code 3: no credentials here"},
      {"wrong version",
       "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1alpha1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"token\":\"secret-one\"}}'\n",
       "configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1alpha1"},
      {"wrong kind", "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"Token\"}'\n",
       "not an ExecCredential (kind \"Token\")"},
      {"no token",
       "#!/bin/sh\necho "
       "'{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{}}'\n",
       "didn't return a token or a certificate and key"},
      {"certificate without key",
       "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"clientCertificateData\":\"secret-cert\"}}'\n",
       "only a certificate or a key"},
      {"bad expiry",
       "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"token\":\"secret-one\",\"expirationTimestamp\":\"tomorrow\"}}'\n",
       "invalid expirationTimestamp \"tomorrow\""},
      {"token with a line break",
       "#!/bin/sh\nprintf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"token\":\"secret-one\\r\\nX-Injected: 1\"}}'\n",
       "the token printed by command \"./plugin.sh\" contains a line break (CR or LF)"},
  };
  for (const auto& c : cases) {
    WriteFile("plugin.sh", c.script, true);
    auto client = Client("./plugin.sh");
    // A broken plugin does not stop the client from being built, as it is first run by a request.
    // The error therefore has to be looked for in the Get below.
    ASSERT_NE(client, nullptr);
    auto got = client->Get(ctx_, kNamespaces, "", "default");
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& text = got.error().text();
    // The user name comes first in the text, since a kubeconfig may hold several users with
    // plugins of their own.
    EXPECT_EQ(text.rfind("exec plugin for user \"robot\": ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(ExecCredentialTest, MissingCommandsAndBadEntriesAreNamed) {
  // A name without a slash is looked up as a command and reported as it was written. A relative
  // path is reported with the directory it was resolved against, as the second half shows.
  auto client = Client("no-such-plugin-anywhere");
  ASSERT_NE(client, nullptr);
  auto got = client->Get(ctx_, kNamespaces, "", "default");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("exec plugin for user \"robot\": executable \"no-such-plugin-anywhere\" not found"),
            std::string::npos)
      << got.error().text();
  auto missing_path = Client("./absent.sh");
  ASSERT_NE(missing_path, nullptr);
  auto got2 = missing_path->Get(ctx_, kNamespaces, "", "default");
  ASSERT_FALSE(got2.ok());
  // The full path in the message tells the user where the file was expected, which "./absent.sh"
  // alone would not.
  EXPECT_NE(got2.error().text().find((dir_ / "absent.sh").string() + "\" not found"), std::string::npos)
      << got2.error().text();

  // An unsupported API version is found while the kubeconfig is loaded, before a client exists or
  // a plugin is run.
  auto bad_version = Config("./plugin.sh", "", "client.authentication.k8s.io/v1alpha1");
  ASSERT_FALSE(bad_version.ok());
  EXPECT_NE(bad_version.error().text().find("exec plugin for user \"robot\": apiVersion"), std::string::npos)
      << bad_version.error().text();
}

TEST_F(ExecCredentialTest, AClientCertificateFromThePluginIsPresented) {
  // This plugin prints a token besides the certificate, because the simulator still asks for the
  // bearer token.
  WriteFile("plugin.sh", R"sh(#!/bin/sh
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s","clientCertificateData":"%s","clientKeyData":"KEY"}}' \
  "$(cat "$STATE/token")" "$(cat "$STATE/cert")"
)sh",
            true);
  WriteFile("cert", "CERT ONE");
  auto client = Client("./plugin.sh");
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Get(ctx_, kNamespaces, "", "default").ok());
  // The certificate and key are plain words and not real PEM data; the test just follows them from
  // the plugin's output to the TLS options of the HTTP client.
  EXPECT_EQ(client->http_client().options().tls.cert_pem, "CERT ONE");
  EXPECT_EQ(client->http_client().options().tls.key_pem, "KEY");
  // A new certificate after a 401 gets a client of its own.
  sim_->SetToken("secret-two");
  WriteFile("token", "secret-two");
  WriteFile("cert", "CERT TWO");
  ASSERT_TRUE(client->Get(ctx_, kNamespaces, "", "default").ok());
  // The HTTP client is asked for again after the request, because the one seen before has been
  // replaced.
  EXPECT_EQ(client->http_client().options().tls.cert_pem, "CERT TWO");
}

// A plugin that hands out a new client certificate on every run: each one gets a client of
// its own, and the replaced clients close their connections once their requests are done,
// so that the open descriptors do not grow with the rotations.
TEST_F(ExecCredentialTest, ReplacedCertificateClientsCloseTheirConnections) {
  // The expiry in the past makes each request run the plugin. The run is recorded before the lines
  // are counted, so the first certificate is "CERT 1" and no two are alike.
  WriteFile("plugin.sh", R"sh(#!/bin/sh
echo run >> "$STATE/runs"
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s","clientCertificateData":"CERT %s","clientKeyData":"KEY","expirationTimestamp":"2001-01-01T00:00:00Z"}}' \
  "$(cat "$STATE/token")" "$(wc -l < "$STATE/runs")"
)sh",
            true);
  auto client = Client("./plugin.sh");
  ASSERT_NE(client, nullptr);
  auto open_fds = [] {
    size_t n = 0;
    // Listing the directory opens a descriptor too, but it is counted in both measurements and
    // cancels out.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // One request goes ahead of the first measurement, so that the connection the client normally
  // holds belongs to the baseline.
  ASSERT_TRUE(client->Get(ctx_, kNamespaces, "", "default").ok());
  size_t before = open_fds();
  constexpr int kRotations = 40;
  for (int i = 0; i < kRotations; ++i) {
    auto got = client->Get(ctx_, kNamespaces, "", "default");
    ASSERT_TRUE(got.ok()) << got.error().text();
  }
  // The request before the measurement and the 40 in the loop make 41 runs, and the last
  // certificate is "CERT 41".
  EXPECT_EQ(Runs(), kRotations + 1);
  EXPECT_EQ(client->http_client().options().tls.cert_pem, fmt::format("CERT {}", kRotations + 1));
  // A small margin of two allows for connections still being closed. One leaked connection per
  // rotation would add about 40.
  EXPECT_LE(open_fds(), before + 2) << "descriptors grew with the certificate rotations";
}

// A refused credential is not kept: once the plugin prints a good token, the next request
// runs it again and succeeds.
TEST_F(ExecCredentialTest, ARefusedTokenIsNotKept) {
  WriteFile("plugin.sh", kTokenPlugin, true);
  // The file holds backslashes and letters, not real control characters. The script copies them
  // unchanged into the JSON string, and they become CR and LF when the client decodes it.
  WriteFile("token", "secret-one\\r\\nX-Injected: 1");  // JSON escapes: CR LF in the token
  auto client = Client("./plugin.sh");
  ASSERT_NE(client, nullptr);
  auto bad = client->Get(ctx_, kNamespaces, "", "default");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("command \"./plugin.sh\""), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("secret"), std::string::npos) << bad.error().text();
  WriteFile("token", "secret-one");
  auto good = client->Get(ctx_, kNamespaces, "", "default");
  EXPECT_TRUE(good.ok()) << good.error().text();
  // One run for the refused token and one for the good one. The first request did not run the
  // plugin a second time, and the second did not fall back on what the first had received.
  EXPECT_EQ(Runs(), 2);
}

// A plugin killed for running too long takes the processes it started with it.
TEST_F(ExecCredentialTest, AKilledPluginTakesItsChildrenWithIt) {
  // The script starts a sleeping child, notes its process id and then sleeps itself. Both would
  // last 30 seconds, far beyond the timeout, so neither can end by itself during the test.
  WriteFile("plugin.sh", "#!/bin/sh\nsleep 30 &\necho $! > \"$STATE/child\"\nsleep 30\n", true);
  ExecConfig c;
  c.user = "robot";
  c.api_version = kV1;
  c.command = (dir_ / "plugin.sh").string();
  // The configuration is built by hand here, so the script gets its directory from this entry and
  // not from a kubeconfig.
  c.env = {{"STATE", dir_.string()}};
  // Long enough for the script to write down the child's process id before it is killed, which the
  // check for a positive id relies on.
  c.timeout = 300ms;
  auto got = RunExecPlugin(ctx_, c, {});
  ASSERT_FALSE(got.ok());
  pid_t child = std::atoi(ReadFile("child").c_str());
  // An empty or missing file gives 0, and kill with 0 would send the signal to the test's own
  // process group.
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // In this file the process name stands in brackets and may contain brackets itself, so the
    // last one is searched for. The state letter follows after a space: in "42 (sleep) Z" it is
    // two characters behind the bracket, and Z means zombie.
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
  };
  // The signal takes effect a little after it is sent, so the state is polled for up to five
  // seconds.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "the plugin's child " << child << " still runs";
  // Cleans up after a failed check, so that the child does not outlive the test.
  if (!gone()) ::kill(child, SIGKILL);
}

TEST_F(ExecCredentialTest, APluginThatRunsTooLongIsKilled) {
  // With exec the shell is replaced by sleep, so there is one process to kill and no child, unlike
  // in the test before.
  WriteFile("plugin.sh", "#!/bin/sh\nexec sleep 30\n", true);
  ExecConfig c;
  c.user = "robot";
  c.api_version = kV1;
  c.command = (dir_ / "plugin.sh").string();
  c.timeout = 200ms;
  auto got = RunExecPlugin(ctx_, c, {});
  ASSERT_FALSE(got.ok());
  // The limit appears in the message as it was set, so the user can see which timeout was reached.
  EXPECT_NE(got.error().text().find("did not finish within 200ms"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace enactor::kube
