/*
 * Exercises loading of Kubernetes client settings from kubeconfig files, from a list of them, and
 * from a pod's service account, along with bearer token reading and base64 coding. The file-based
 * tests write small inputs into a scratch directory, call a loader, and compare the resulting
 * config or a fragment of the error text. Where a config carries only a token file path, the token
 * is obtained by handing that config to a TokenSource, so load failures and token failures show up
 * at different steps. The base64 test needs no files and stands apart from the fixture.
 */
#include "kube/rest_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace enactor::kube {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, made before the body runs and removed afterwards, so relative
// paths such as "kc/config" can be reused freely between tests.
class RestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name separates tests
    // within one process.
    dir_ = fs::temp_directory_path() / ("rest_config_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // teardown.
    fs::remove_all(dir_, ec);
  }
  // Creates missing parent folders and replaces any earlier content at the same path. The
  // temporary stream is destroyed at the end of its statement, so the data is flushed and the file
  // closed before the path is returned.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  fs::path dir_;
};

// Three contexts cover different ways to give the same settings: main uses inline data, other uses
// file paths, and basic uses a username and password. The server values also differ on purpose,
// one with a scheme and a trailing slash, one with neither.
const char* kFull = R"(apiVersion: v1
kind: Config
current-context: main
clusters:
- name: c1
  cluster:
    server: https://10.0.0.1:6443/
    certificate-authority-data: Q0EtUEVN
    tls-server-name: kube.internal
- name: c2
  cluster:
    server: 10.0.0.2:6443
    certificate-authority: certs/ca.pem
    insecure-skip-tls-verify: true
contexts:
- name: main
  context: {cluster: c1, user: u1, namespace: team}
- name: other
  context: {cluster: c2, user: u2}
- name: basic
  context: {cluster: c2, user: u3}
users:
- name: u1
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
    token: tok-1
- name: u2
  user:
    client-certificate: certs/client.crt
    client-key: /abs/client.key
    tokenFile: token.txt
- name: u3
  user: {username: admin, password: pw}
)";

TEST_F(RestConfigTest, KubeconfigContextsAndTheirSettings) {
  std::string path = Write("kc/config", kFull);
  // An empty context argument falls back to the file's current-context, here main.
  auto main = LoadKubeconfig({path}, "", true);
  ASSERT_TRUE(main.ok()) << main.error().text();
  // The trailing slash of the server value is expected to be dropped, so the host ends at the
  // port.
  EXPECT_EQ(main->host, "https://10.0.0.1:6443");
  EXPECT_EQ(main->tls.ca_pem, "CA-PEM");
  EXPECT_EQ(main->tls.server_name, "kube.internal");
  EXPECT_FALSE(main->tls.insecure_skip_verify);
  EXPECT_EQ(main->tls.cert_pem, "CERT");
  EXPECT_EQ(main->tls.key_pem, "KEY");
  EXPECT_EQ(main->bearer_token, "tok-1");
  EXPECT_EQ(main->namespace_name, "team");

  auto other = LoadKubeconfig({path}, "other", true);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(other->host, "https://10.0.0.2:6443");
  EXPECT_EQ(other->tls.ca_file, (dir_ / "kc/certs/ca.pem").string()) << "relative to the kubeconfig's folder";
  EXPECT_TRUE(other->tls.insecure_skip_verify);
  EXPECT_EQ(other->tls.cert_file, (dir_ / "kc/certs/client.crt").string());
  // An absolute path is kept as written; only relative ones are joined to the kubeconfig's folder.
  EXPECT_EQ(other->tls.key_file, "/abs/client.key");
  EXPECT_EQ(other->bearer_token_file, (dir_ / "kc/token.txt").string());
  // A context without a namespace leaves the field empty rather than filling in a default name.
  EXPECT_EQ(other->namespace_name, "");

  auto basic = LoadKubeconfig({path}, "basic", true);
  ASSERT_TRUE(basic.ok()) << basic.error().text();
  EXPECT_EQ(basic->username, "admin");
  EXPECT_EQ(basic->password, "pw");
}

TEST_F(RestConfigTest, UnusableKubeconfigsNameTheFileAndTheCause) {
  // `want` is a fragment searched for within the error text, so the surrounding wording may change
  // without breaking a case.
  struct Case {
    std::string content, context, want;
  };
  const std::vector<Case> cases = {
      {"clusters: [\n", "", "error loading config file \"" + (dir_ / "bad").string() + "\": error converting YAML"},
      {kFull, "nope", "context \"nope\" does not exist"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: gone}\n", "",
       "cluster \"gone\" of context \"x\" does not exist"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\nclusters:\n- name: c\n  cluster: {}\n", "",
       "cluster \"c\" has no server defined"},
      {"clusters: []\n", "", "current-context is not set"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\nclusters:\n- name: c\n  cluster: "
       "{server: https://h, certificate-authority-data: '!!!'}\n",
       "", "certificate-authority-data is not valid base64"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\nclusters:\n- name: c\n  cluster: "
       "{server: https://h}\nusers:\n- name: u\n  user: {client-certificate-data: Q0VSVA==}\n",
       "", "needs both a client certificate and a client key"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\nclusters:\n- name: c\n  cluster: "
       "{server: https://h}\nusers:\n- name: u\n  user: {auth-provider: {name: gcp}}\n",
       "", "not supported"},
  };
  for (const auto& tc : cases) {
    // Every case overwrites the same file, which is why the first case can spell out the path of
    // "bad" before anything has been written there.
    std::string path = Write("bad", tc.content);
    auto c = LoadKubeconfig({path}, tc.context, true);
    ASSERT_FALSE(c.ok()) << tc.want;
    EXPECT_NE(c.error().text().find(tc.want), std::string::npos) << c.error().text();
  }
  // An absent file is an error in this call, whereas the KUBECONFIG-style list in
  // KubeconfigListMergesFirstWins passes over an absent entry.
  auto missing = LoadKubeconfig({(dir_ / "absent").string()}, "", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find((dir_ / "absent").string()), std::string::npos);
}

TEST_F(RestConfigTest, KubeconfigListMergesFirstWins) {
  std::string a = Write("a", R"(current-context: ctx-a
clusters:
- name: shared
  cluster: {server: https://first:443}
contexts:
- name: ctx-a
  context: {cluster: shared, user: ua}
users:
- name: ua
  user: {token: from-a}
)");
  std::string b = Write("b", R"(current-context: ctx-b
clusters:
- name: shared
  cluster: {server: https://second:443}
- name: only-b
  cluster: {server: https://third:443}
contexts:
- name: ctx-b
  context: {cluster: only-b, user: ub}
- name: ctx-a
  context: {cluster: only-b}
users:
- name: ub
  user: {token: from-b}
)");
  RestConfigSources s;
  // The list holds an absent file and, between the two colons, an empty entry; neither may stop
  // the load or hide the files after it.
  s.kubeconfig_env = (dir_ / "missing").string() + ":" + a + "::" + b;
  auto c = LoadRestConfig(s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->host, "https://first:443") << "first file's current-context, context and cluster win";
  EXPECT_EQ(c->bearer_token, "from-a");
  // An explicit context overrides the merged current-context, which is still ctx-a from the first
  // file.
  s.context = "ctx-b";
  auto cb = LoadRestConfig(s);
  ASSERT_TRUE(cb.ok()) << cb.error().text();
  EXPECT_EQ(cb->host, "https://third:443") << "names only the second file defines still count";
  EXPECT_EQ(cb->bearer_token, "from-b");
}

TEST_F(RestConfigTest, SearchOrder) {
  std::string flag = Write("flag",
                           "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\nclusters:\n- name: c\n  "
                           "cluster: {server: https://flag}\n");
  std::string env = Write("env",
                          "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\nclusters:\n- name: c\n  "
                          "cluster: {server: https://env}\n");
  Write("home/.kube/config",
        "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\nclusters:\n- name: c\n  cluster: {server: "
        "https://home}\n");
  Write("sa/token", "sa-token\n");
  Write("sa/ca.crt", "CA");
  Write("sa/namespace", "ops\n");
  struct Case {
    std::string name;
    bool with_flag, with_env, in_cluster, with_home;
    std::string want;
  };
  // Each row switches off the highest source of the row before and leaves the lower ones on, so
  // the host found shows which source took precedence.
  const std::vector<Case> cases = {
      {"flag first", true, true, true, true, "https://flag"},
      {"then KUBECONFIG", false, true, true, true, "https://env"},
      {"then in-cluster", false, false, true, true, "https://10.96.0.1:443"},
      {"then home", false, false, false, true, "https://home"},
  };
  for (const auto& tc : cases) {
    RestConfigSources s;
    if (tc.with_flag) s.kubeconfig_flag = flag;
    if (tc.with_env) s.kubeconfig_env = env;
    if (tc.in_cluster) {
      s.service_host = "10.96.0.1";
      s.service_port = "443";
    }
    s.service_account_dir = (dir_ / "sa").string();
    if (tc.with_home) s.home = (dir_ / "home").string();
    auto c = LoadRestConfig(s);
    ASSERT_TRUE(c.ok()) << tc.name << ": " << c.error().text();
    EXPECT_EQ(c->host, tc.want) << tc.name;
  }
  // With no flag, environment or service host, and a home folder that was never created, the
  // search runs out of sources and must fail.
  RestConfigSources none;
  none.home = (dir_ / "nohome").string();
  auto c = LoadRestConfig(none);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("no configuration has been provided"), std::string::npos);
}

TEST_F(RestConfigTest, InClusterServiceAccount) {
  Write("sa/token", "sa-token\n");
  Write("sa/ca.crt", "CA");
  Write("sa/namespace", "ops\n");
  auto c = InClusterConfig("fd00::1", "6443", (dir_ / "sa").string());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // An IPv6 address needs brackets in a URL, otherwise its colons could not be told from the one
  // before the port.
  EXPECT_EQ(c->host, "https://[fd00::1]:6443");
  EXPECT_EQ(c->namespace_name, "ops");
  EXPECT_EQ(c->tls.ca_file, (dir_ / "sa/ca.crt").string());
  EXPECT_EQ(c->bearer_token_file, (dir_ / "sa/token").string());
  TokenSource ts(*c);
  // The file ends in a newline, which must not become part of the token.
  EXPECT_EQ(*ts.Token(), "sa-token");

  // The "empty" directory is never created, so there is no token to find.
  auto no_token = InClusterConfig("10.0.0.1", "443", (dir_ / "empty").string());
  ASSERT_FALSE(no_token.ok());
  EXPECT_NE(no_token.error().text().find("unable to load in-cluster configuration"), std::string::npos);
  // The account files are valid here, so the empty host alone must cause the failure.
  EXPECT_FALSE(InClusterConfig("", "443", (dir_ / "sa").string()).ok());
}

// Files named by a kubeconfig or the service account's mount that are FIFOs: refused at
// once as not regular files, never waited on (a read of a FIFO waits for a writer).
TEST_F(RestConfigTest, FifosAreRefusedWithoutWaiting) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Stops inside the open cluster mapping, so a case can either add another cluster field or close
  // the brace straight away.
  const std::string head =
      "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\nclusters:\n"
      "- name: c\n  cluster: {server: https://h";
  // An empty `kubeconfig` means that the FIFO itself is passed as the config path. The client-key
  // case also supplies certificate data, so that the check for an incomplete pair is not what
  // fails.
  struct Case {
    const char* name;
    std::string kubeconfig;
  } cases[] = {
      {"the kubeconfig itself", ""},
      {"certificate-authority", head + ", certificate-authority: " + fifo + "}\nusers:\n- name: u\n  user: {}\n"},
      {"client-key",
       head + "}\nusers:\n- name: u\n  user: {client-certificate-data: Q0VSVA==, client-key: " + fifo + "}\n"},
      {"tokenFile", head + "}\nusers:\n- name: u\n  user: {tokenFile: " + fifo + "}\n"},
  };
  for (const auto& c : cases) {
    std::string path = c.kubeconfig.empty() ? fifo : Write("kubeconfig", c.kubeconfig);
    auto loaded = LoadKubeconfig({path}, "", true);
    std::string text = !loaded.ok() ? loaded.error().text() : "";
    // A token file may be left unread by the load, in which case its error appears only when the
    // token is requested. If neither step fails, `text` stays empty and the expectation below
    // reports the case.
    if (loaded.ok() && !loaded->bearer_token_file.empty()) {
      auto token = TokenSource(*loaded).Token();
      if (!token.ok()) text = token.error().text();
    }
    EXPECT_NE(text.find(fifo + ": not a regular file"), std::string::npos) << c.name << ": " << text;
  }
  // The token is a regular file, leaving ca.crt as the only FIFO in the directory.
  Write("sa/token", "sa-token\n");
  ASSERT_EQ(::mkfifo((dir_ / "sa/ca.crt").c_str(), 0600), 0);
  auto in_cluster = InClusterConfig("10.0.0.1", "443", (dir_ / "sa").string());
  ASSERT_FALSE(in_cluster.ok());
  EXPECT_NE(in_cluster.error().text().find("ca.crt: not a regular file"), std::string::npos)
      << in_cluster.error().text();
}

TEST_F(RestConfigTest, TokenFileIsReadAgainWhenItRotates) {
  RestConfig c;
  c.bearer_token_file = Write("token", "first\n");
  // The same TokenSource is kept through the rewrite and the removal, since the fallback to the
  // last token depends on what it has already read.
  TokenSource ts(c);
  EXPECT_EQ(*ts.Token(), "first");
  Write("token", "second-token\n");  // a different size, so the change is seen even within one mtime tick
  EXPECT_EQ(*ts.Token(), "second-token");
  fs::remove(dir_ / "token");
  EXPECT_EQ(*ts.Token(), "second-token") << "the last token stays while the file is swapped";

  RestConfig fixed;
  fixed.bearer_token = "fixed";
  fixed.bearer_token_file = (dir_ / "ignored").string();
  // A literal token takes precedence over a token file; the file named here does not exist, yet no
  // error results.
  EXPECT_EQ(*TokenSource(fixed).Token(), "fixed");
  RestConfig missing;
  missing.bearer_token_file = (dir_ / "never").string();
  // Nothing was read earlier, so there is no previous token to fall back on and the missing file
  // is an error.
  EXPECT_FALSE(TokenSource(missing).Token().ok());
}

TEST(Base64, DecodeAndEncode) {
  // Covers zero, one and two padding characters. The last value passes its length of 4 explicitly,
  // because a string built from the bare literal would end at its leading zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"AAEC/w==", std::string("\0\1\2\xff", 4)}};
  for (const auto& [text, bytes] : cases) {
    auto d = DecodeBase64(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, bytes);
    EXPECT_EQ(EncodeBase64(bytes), text);
  }
  EXPECT_EQ(*DecodeBase64("Zm9v\nYmFy\n"), "foobar") << "line breaks are allowed";
  // In turn: a length that is not a multiple of four, data after padding, a character outside the
  // alphabet, and one padding character too many.
  for (const char* bad : {"Zm9", "Zg=a", "Z!==", "Zg==="}) EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
}

}  // namespace
}  // namespace enactor::kube
