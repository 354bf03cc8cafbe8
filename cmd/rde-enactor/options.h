// Command-line options of rde-enactor and their parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/body_limits.h"
#include "common/log/logger.h"

namespace enactor::controllers {
struct ReconcilerOptions;
}  // namespace enactor::controllers

namespace enactor::cmd {

struct Options {
  std::string metrics_bind_address = ":8080";
  std::string health_probe_bind_address = ":8081";
  bool metrics_secure = false;   // HTTPS, and only for users the API server allows to get /metrics
  std::string metrics_cert_dir;  // tls.crt and tls.key; "" = a self-signed certificate made at start
  bool leader_elect = false;
  std::string leader_election_namespace;
  std::string kubeconfig;
  int verbosity = 0;
  bool stratum_insecure_skip_tls_verify = false;
  std::string stratum_ca_file;  // PEM bundle trusted for Stratum instead of the system's; "" = the system's
  bool no_cross_namespace_refs = false;
  std::string default_service_account;  // impersonated for RDEEnactors that name no ServiceAccount
  int requeue_interval_seconds = 0;     // 0: the standard 60 seconds
  std::int64_t max_link_bytes = std::int64_t{32}
                                << 20;  // largest body of one yamlLink (controllers::kDefaultMaxLinkBytes)
  std::int64_t max_stratum_response_bytes = http::kDefaultMaxStratumResponseBytes;  // largest Stratum answer
  bool allow_link_local_links = false;            // yamlLinks may reach link-local and metadata addresses
  std::vector<std::string> refuse_link_networks;  // further networks (CIDRs) yamlLinks may not reach
  int concurrent = 1;                             // passes of different RDEEnactors at once
  std::string watch_namespace;                    // "" = every namespace
  std::string watch_label_selector;               // "" = every RDEEnactor
  double kube_api_qps = 20;                       // client-side limit on requests to the API server
  int kube_api_burst = 30;
  std::chrono::nanoseconds kube_api_timeout = std::chrono::seconds(30);   // every request but watches
  std::chrono::nanoseconds cache_sync_timeout = std::chrono::minutes(2);  // the caches' first lists
  log::Options log;
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the program should run
  int exit_code = 0;               // when not running: 0 after --help/--version, 2 on a bad command line
  std::string output;              // what to print (usage, version or the parse error with usage)
  bool to_stderr = false;
};

// A duration as the platform's flags write it: "30s", "1m30s", "1.5h", "500ms" (units ns,
// us, ms, s, m, h); nullopt for anything else, a negative one or one past 290 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Parses the arguments after the program name. Go-style single-dash long flags
// ("-leader-elect", "-v=4") are accepted as well as double-dash ones.
ParseOutcome ParseCommandLine(const std::vector<std::string>& raw_args);

// Sets the limits of the reconciler's clients from the command line: the body limit of its
// Stratum clients and how its link client fetches (size, refused addresses).
void SetClientLimits(const Options& o, controllers::ReconcilerOptions& r);

}  // namespace enactor::cmd
