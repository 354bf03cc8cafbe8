/*
 * Runs a real etcd and kube-apiserver for tests through one shell helper, called with a subcommand
 * for each step of their life. Start runs "up" and fills the address fields from the KEY=value
 * lines that the helper prints; kubectl, the token request and the etcd compaction then build on
 * those fields, so Start has to succeed first. Most steps return an empty string for success and
 * otherwise the failure with the output behind it, while the kubectl calls hand back the raw
 * result for the test to judge.
 */
#include "support/control_plane.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/http/client.h"
#include "support/kube_bins.h"

namespace enactor::support {
namespace {

std::string Script() { return SourceDir() + "/scripts/lib/control-plane.sh"; }

std::vector<std::string> BinsEnv() { return {"KUBE_BINS=" + KubeBinsDir()}; }

}  // namespace

std::string ControlPlane::Start(const std::string& dir) {
  // Checked before any state changes, so that a machine without the binaries gets the hint on how
  // to build them and Stop has nothing to take down.
  if (std::string missing = MissingKubeBins(); !missing.empty()) return missing;
  dir_ = dir;
  std::filesystem::create_directories(dir_);
  auto r = RunWithEnv({"/bin/bash", Script(), "up", dir_}, BinsEnv(), std::chrono::seconds(240));
  if (r.exit_code != 0) return "the control plane did not start:\n" + r.output;
  // Set before the output is parsed: if the addresses turn out to be missing, Start returns an
  // error but the destructor still takes the processes down.
  running_ = true;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may itself contain one: "A=b=c" gives the key "A"
    // and the value "b=c". The output mixes stdout and stderr, so lines without '=' and unknown
    // keys are passed over.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "KUBE_APISERVER_URL") url_ = v;
    if (k == "KUBE_ADMIN_KUBECONFIG") admin_kubeconfig_ = v;
    if (k == "KUBE_CA_FILE") ca_file_ = v;
    if (k == "ETCD_URL") etcd_url_ = v;
  }
  if (url_.empty() || admin_kubeconfig_.empty()) return "the control plane helper printed no address:\n" + r.output;
  return "";
}

void ControlPlane::Stop() {
  if (!running_) return;
  // Cleared before the helper runs, so that the destructor returns at once after an explicit Stop.
  running_ = false;
  RunWithEnv({"/bin/bash", Script(), "down", dir_}, BinsEnv(), std::chrono::seconds(30));
}

RunResult ControlPlane::Kubectl(std::vector<std::string> args, std::chrono::seconds limit) const {
  return KubectlAs(admin_kubeconfig_, std::move(args), limit);
}

RunResult ControlPlane::KubectlAs(const std::string& kubeconfig, std::vector<std::string> args,
                                  std::chrono::seconds limit) {
  std::vector<std::string> argv = {KubectlPath(), "--kubeconfig", kubeconfig};
  argv.insert(argv.end(), args.begin(), args.end());
  // A HOME of its own keeps kubectl's discovery cache out of the user's.
  std::string home = std::filesystem::path(kubeconfig).parent_path().string() + "/kubectl-home";
  // The folder lies beside the kubeconfig, so kubeconfigs in one folder share it; creating it
  // again does nothing.
  std::filesystem::create_directories(home);
  return RunWithEnv(argv, {"HOME=" + home}, limit);
}

std::string ControlPlane::TokenKubeconfig(const std::string& ns, const std::string& service_account,
                                          const std::string& out) const {
  // The TokenRequest API as the admin (its client certificate), for an hour.
  http::ClientOptions options;
  options.tls.ca_file = ca_file_;
  options.tls.cert_file = dir_ + "/admin.crt";
  options.tls.key_file = dir_ + "/admin.key";
  options.timeout = std::chrono::seconds(30);
  // The server is on loopback, so the request must go straight to it even when the environment
  // names a proxy.
  options.proxy_from_environment = false;
  http::Client client(options);
  http::Request req;
  req.method = "POST";
  req.url = url_ + "/api/v1/namespaces/" + ns + "/serviceaccounts/" + service_account + "/token";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.body =
      nlohmann::json{
          {"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenRequest"}, {"spec", {{"expirationSeconds", 3600}}}}
          .dump();
  std::string what = "no token for " + ns + "/" + service_account + ": ";
  auto resp = client.Do(Context::Background(), req);
  if (!resp.ok()) return what + resp.error().text();
  if (resp->status != 201 && resp->status != 200) return what + resp->status_line + " " + resp->body;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, reported
  // below like a missing token.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("status") || !doc["status"].contains("token")) return what + resp->body;
  std::string token = doc["status"]["token"];
  // The mode given to open applies only to a file it creates. Without the removal, an existing
  // file would keep its old, perhaps wider, permissions around the token.
  std::filesystem::remove(out);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return what + "cannot write " + out;
  std::string kubeconfig = "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: " + url_ +
                           "\n    certificate-authority: " + ca_file_ +
                           "\nusers:\n- name: user\n  user:\n    token: " + token +
                           "\ncontexts:\n- name: test\n  context: {cluster: test, user: user, namespace: default}\n"
                           "current-context: test\n";
  // A short write counts as a failure too, and the descriptor is closed in either case.
  bool written = write(fd, kubeconfig.data(), kubeconfig.size()) == static_cast<ssize_t>(kubeconfig.size());
  close(fd);
  return written ? "" : what + "cannot write " + out;
}

std::string ControlPlane::RestartApiserver() const {
  // url_ and the kubeconfigs stay as they are, which relies on the server returning on the same
  // port.
  auto r = RunWithEnv({"/bin/bash", Script(), "restart-apiserver", dir_}, BinsEnv(), std::chrono::seconds(240));
  return r.exit_code == 0 ? "" : "kube-apiserver did not come back:\n" + r.output;
}

std::string ControlPlane::CompactEtcd() const {
  // etcd's JSON gateway: read the current revision, then compact at it.
  auto head = RunWithEnv(
      {"/usr/bin/curl", "-sS", "-X", "POST", etcd_url_ + "/v3/kv/range", "-d", R"({"key":"AA==","limit":1})"});
  if (head.exit_code != 0) return "etcd range: " + head.output;
  auto doc = nlohmann::json::parse(head.output, nullptr, false);
  if (doc.is_discarded() || !doc.contains("header")) return "etcd range: " + head.output;
  // The gateway writes 64-bit integers as JSON strings, so the revision stays text: a header with
  // "42" leads to a compaction request with "revision":"42".
  std::string rev = doc["header"].value("revision", "");
  auto c = RunWithEnv({"/usr/bin/curl", "-sS", "-X", "POST", etcd_url_ + "/v3/kv/compaction", "-d",
                       R"({"revision":")" + rev + R"(","physical":true})"});
  // Without its fail option curl exits with 0 even on an HTTP error status, so a refusal by etcd
  // shows only in the body.
  if (c.exit_code != 0 || c.output.find("error") != std::string::npos) return "etcd compaction: " + c.output;
  return "";
}

}  // namespace enactor::support
