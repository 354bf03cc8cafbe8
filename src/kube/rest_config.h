// Connection settings for the Kubernetes API: where the server is, how to trust it and
// how to authenticate. Found, in order, from an explicit kubeconfig path, the KUBECONFIG
// list (merged the way kubectl merges it), the in-cluster service account, and
// ~/.kube/config.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/result.h"
#include "kube/exec_credential.h"

namespace enactor::kube {

// The time limit of a request to the API server unless the configuration sets another.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

struct RestConfig {
  std::string host;               // "https://10.0.0.1:6443", may carry a path prefix
  http::TlsOptions tls;           // CA, client certificate and key, server name, insecure flag
  std::string bearer_token;       // a fixed token
  std::string bearer_token_file;  // a token file, read again when it changes (rotation)
  std::string username;           // basic auth
  std::string password;
  std::optional<ExecConfig> exec;  // a credential plugin (users[].user.exec), run by the REST client
  std::string namespace_name;      // the context's namespace, or the service account's
  std::string source;              // where the settings came from, for messages
  // The time limit of each request but watches (which stay open for minutes and are
  // bounded by their timeoutSeconds); 0 = none. A request that is never answered must not
  // hold a worker or the Event writer for ever.
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  std::string user_agent = "rde-enactor";
  // The client-side rate limit: requests a second on average and in a burst (a watch
  // counts once, when it is opened). qps <= 0: no limit.
  double qps = 20;
  int burst = 30;
};

// Where to look; FromEnvironment fills the values the process sees.
struct RestConfigSources {
  std::string kubeconfig_flag;                // --kubeconfig
  std::string context;                        // a context other than current-context
  std::optional<std::string> kubeconfig_env;  // KUBECONFIG
  std::optional<std::string> service_host;    // KUBERNETES_SERVICE_HOST
  std::optional<std::string> service_port;    // KUBERNETES_SERVICE_PORT
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  std::optional<std::string> home;  // HOME

  static RestConfigSources FromEnvironment();
};

// Finds the configuration by the search order. Errors name the file and the cause.
Result<RestConfig> LoadRestConfig(const RestConfigSources& sources);

// A configuration from kubeconfig files merged in order (the first file that names a
// cluster, user or context, or sets current-context, wins). Missing files are skipped
// unless `must_exist` is set. Relative file references resolve against their file.
Result<RestConfig> LoadKubeconfig(const std::vector<std::string>& paths, const std::string& context, bool must_exist);

// The in-cluster configuration from the service account directory.
Result<RestConfig> InClusterConfig(const std::string& host, const std::string& port,
                                   const std::string& service_account_dir);

// Supplies the bearer token of a configuration, reading a token file again when its
// modification time or size changes. Thread-safe.
class TokenSource {
 public:
  explicit TokenSource(const RestConfig& config);
  ~TokenSource();
  // The token, or "" when the configuration has none; an Error when the file is unreadable.
  Result<std::string> Token();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes standard base64 (as in kubeconfig "-data" fields and Secret data).
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace enactor::kube
