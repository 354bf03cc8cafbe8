// Credentials from an exec plugin of a kubeconfig user (`users[].user.exec`): a program
// run without a shell that prints an ExecCredential (client.authentication.k8s.io v1 or
// v1beta1) holding a bearer token or a client certificate and key, and when they expire.
// The credential is kept until then, or until the API server refuses it (Invalidate).
// Tokens and keys never appear in errors or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace enactor::kube {

// The `exec` entry of a kubeconfig user.
struct ExecConfig {
  std::string user;         // the kubeconfig user entry's name, for messages
  std::string api_version;  // "client.authentication.k8s.io/v1" or ".../v1beta1"
  std::string command;      // a name looked up in PATH, or a path (relative: to `dir`)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the process environment
  bool provide_cluster_info = false;
  std::string dir;  // the directory of the kubeconfig file that names the plugin
  std::chrono::milliseconds timeout{60000};
};

// The cluster as KUBERNETES_EXEC_INFO describes it to a plugin that asks for it.
struct ExecClusterInfo {
  std::string server;
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
};

struct ExecCredential {
  std::string token;
  std::string client_certificate_pem;
  std::string client_key_pem;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: does not expire
  std::uint64_t generation = 0;                                 // which run of the plugin made it
};

// The API versions of ExecCredential a plugin may use.
bool IsExecApiVersion(const std::string& v);

// Runs the plugin once and reads its credential. Output is limited to 1 MiB and the run
// to config.timeout (then the plugin is killed with every process it started: it runs in
// a process group of its own); `ctx` ending kills it too. A token that a request header
// cannot carry (a line break, a control character) is refused.
Result<ExecCredential> RunExecPlugin(const Context& ctx, const ExecConfig& config, const ExecClusterInfo& cluster);

// The credential of one plugin, run again when the credential has expired or was refused.
// Thread-safe; one run at a time.
class ExecCredentialSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  ExecCredentialSource(ExecConfig config, ExecClusterInfo cluster, Clock now = &std::chrono::system_clock::now);
  ~ExecCredentialSource();

  Result<ExecCredential> Get(const Context& ctx);
  // Drops the credential of `generation` (one the API server answered 401 to), so that
  // the next Get runs the plugin again. A newer credential is kept.
  void Invalidate(std::uint64_t generation);
  int Runs() const;  // plugin runs so far (tests and logs)

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace enactor::kube
