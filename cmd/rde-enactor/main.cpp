// rde-enactor: process start-up. Reads the command line,
// installs the logger, reads the SDK log settings, connects to the Kubernetes API, creates
// the controller manager, registers the RDEEnactor reconciler and runs until SIGINT or
// SIGTERM.
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/v1alpha1/rdeenactor.h"
#include "common/http/ca_bundle.h"
#include "common/log/leveled.h"
#include "common/log/logger.h"
#include "common/thread_stack.h"
#include "controllers/client.h"
#include "controllers/rdeenactor_controller.h"
#include "inspect.h"
#include "kube/rest_config.h"
#include "kube/runtime/manager.h"
#include "kube/runtime/signals.h"
#include "options.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/stratum_client.h"

namespace {

// The Lease every replica competes for: eight hex digits, a dot and a domain of the
// vendor, 34 characters in all.
constexpr const char* kLeaderElectionId = "5c1e7a93.lease.enactor.tolvane.com";
static_assert(std::char_traits<char>::length(kLeaderElectionId) == 34);

// The Lease of the replicas that handle the RDEEnactors of one label selector: each shard
// elects its own leader. The selector's FNV-1a hash (32 bits, stable across builds and
// releases) goes before the shared name; no selector keeps the shared name.
std::string LeaseName(const std::string& selector) {
  if (selector.empty()) return kLeaderElectionId;
  std::uint32_t h = 2166136261u;
  for (unsigned char c : selector) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}.{}", h, kLeaderElectionId);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace enactor;
  // Before any thread: documents from outside may be nested deep, and are copied recursively.
  SetThreadStackSize();
  // Two allocator arenas for all threads (unless MALLOC_ARENA_MAX says otherwise): each
  // worker's own arena would keep what its passes freed, a few hundred KiB a worker.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // `inspect` (and the kubectl plugin, kubectl-rdeenactor) runs and ends here.
  if (auto code = cmd::RunSubcommand(argv[0], std::vector<std::string>(argv + 1, argv + argc))) return *code;
  // Signals are taken by one thread from the start, so that no thread made later (HTTP,
  // work queue, watches) gets the default action.
  Context stop = kube::SetupSignalHandler();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cmd::ParseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), parsed.to_stderr ? stderr : stdout);
    return parsed.exit_code;
  }
  const cmd::Options& opts = *parsed.options;

  // The command line checked the file; it is read again here, as it may have changed since.
  std::shared_ptr<http::CaBundleFile> stratum_ca;
  if (!opts.stratum_ca_file.empty()) {
    auto ca = http::CaBundleFile::Open(opts.stratum_ca_file);
    if (!ca.ok()) {
      std::fputs(fmt::format("invalid argument \"{}\" for \"--stratum-ca-file\" flag: {}\n", opts.stratum_ca_file,
                             ca.error().text())
                     .c_str(),
                 stderr);
      return 2;
    }
    stratum_ca = std::move(*ca);
  }

  log::SetRoot(log::Logger(log::NewSink(opts.log)));
  log::leveled::SetVerbosity(opts.verbosity);
  log::Logger setup = log::Root().WithName("setup");

  orbit::log::InitLogging();
  if (auto s = orbit::CheckApiVersionEnvironment(); !s.ok()) {
    setup.Error(s.error(), "invalid Stratum API version setting");
    return 1;
  }

  auto sources = kube::RestConfigSources::FromEnvironment();
  sources.kubeconfig_flag = opts.kubeconfig;
  auto config = kube::LoadRestConfig(sources);
  if (!config.ok()) {
    setup.Error(config.error(), "unable to get kubeconfig");
    return 1;
  }
  config->qps = opts.kube_api_qps;
  config->burst = opts.kube_api_burst;
  config->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.kube_api_timeout);

  kube::ManagerOptions mopts;
  mopts.metrics_bind_address = opts.metrics_bind_address;
  mopts.health_probe_bind_address = opts.health_probe_bind_address;
  mopts.metrics_secure = opts.metrics_secure;
  mopts.metrics_cert_dir = opts.metrics_cert_dir;
  mopts.leader_election = opts.leader_elect;
  mopts.leader_election_id = LeaseName(opts.watch_label_selector);
  mopts.leader_election_namespace = opts.leader_election_namespace;
  mopts.cache_sync_timeout = opts.cache_sync_timeout;
  auto mgr = kube::Manager::New(*config, mopts);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }

  controllers::ReconcilerOptions ropts;
  ropts.stratum_insecure_skip_tls_verify = opts.stratum_insecure_skip_tls_verify;
  ropts.stratum_ca_file = stratum_ca;
  ropts.no_cross_namespace_refs = opts.no_cross_namespace_refs;
  ropts.default_service_account = opts.default_service_account;
  // Body limits and the address check of links, for every client the reconciler builds.
  cmd::SetClientLimits(opts, ropts);
  if (opts.requeue_interval_seconds > 0) ropts.requeue_interval = std::chrono::seconds(opts.requeue_interval_seconds);
  // The client and the reconciler refer to the manager's clients and cache, and the manager
  // to the reconciler until Start returns: they are made after it and go before it.
  kube::InformerOptions cache_opts;
  cache_opts.namespace_name = opts.watch_namespace;
  cache_opts.label_selector = opts.watch_label_selector;
  kube::Informer& cache = (*mgr)->NewCache(api::v1alpha1::kRDEEnactors, cache_opts);
  controllers::Client client((*mgr)->Clients(), cache);
  controllers::RDEEnactorReconciler reconciler(client, ropts);
  if (auto s = reconciler.SetupWithManager(**mgr, cache, opts.concurrent); !s.ok()) {
    setup.Error(s.error(), "unable to create controller", {{"controller", "RDEEnactor"}});
    return 1;
  }
  if (auto s = (*mgr)->AddHealthzCheck("healthz", kube::Ping); !s.ok()) {
    setup.Error(s.error(), "unable to set up health check");
    return 1;
  }
  // Ready once the RDEEnactor cache has its first list: before that the replica does not
  // know the objects it is to serve.
  if (auto s = (*mgr)->AddReadyzCheck("readyz", (*mgr)->CachesSyncedCheck()); !s.ok()) {
    setup.Error(s.error(), "unable to set up ready check");
    return 1;
  }

  setup.Info("starting manager");
  if (auto s = (*mgr)->Start(stop); !s.ok()) {
    setup.Error(s.error(), "problem running manager");
    return 1;
  }
  return 0;
}
