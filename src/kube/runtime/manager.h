// The controller manager: it owns the clients of one API server, the metrics and probe
// endpoints, the caches, the Event recorder and the runnables added to it (controllers
// among them). It starts them in order, the endpoints and caches first, the runnables that
// need the leader Lease once this replica holds it, and stops them in reverse when its
// context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "kube/runtime/event_recorder.h"
#include "kube/runtime/informer.h"
#include "kube/runtime/runnable.h"
#include "kube/runtime/servers.h"

namespace enactor::kube {

struct ManagerOptions {
  std::string metrics_bind_address = ":8080";
  std::string health_probe_bind_address = ":8081";
  // Metrics over HTTPS, only to the users the API server allows (MetricsServer::Secure),
  // with the pair of metrics_cert_dir (read again when it changes) or, when that is "", a
  // self-signed certificate made at start.
  bool metrics_secure = false;
  std::string metrics_cert_dir;
  MetricsAuthOptions metrics_auth;
  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;  // "" = the service account's namespace
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  std::chrono::seconds graceful_shutdown_timeout{30};
  std::chrono::nanoseconds sync_period = std::chrono::hours(10);
  // How long Start waits for the caches' first lists; a cache that has not synced by then
  // stops the manager with an error naming it (a resource that is not served, a list the
  // controller may not make, a list that never ends). 0: for ever.
  std::chrono::nanoseconds cache_sync_timeout = std::chrono::minutes(2);
  std::string service_account_namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
};

class Manager {
 public:
  // Connects the clients and binds both endpoints (a taken address fails here).
  static Result<std::unique_ptr<Manager>> New(const RestConfig& config, ManagerOptions opts);
  ~Manager();

  const ManagerOptions& Options() const { return opts_; }
  ClientSet& Clients() { return *clients_; }
  // The recorder of Kubernetes Events; it lives as long as the manager.
  EventRecorder& GetEventRecorder() { return *events_; }
  int MetricsPort() const { return metrics_.port(); }
  int ProbePort() const { return probes_.port(); }

  Status AddHealthzCheck(const std::string& name, Check check) {
    return probes_.AddHealthzCheck(name, std::move(check));
  }
  Status AddReadyzCheck(const std::string& name, Check check) { return probes_.AddReadyzCheck(name, std::move(check)); }
  // A check that passes once every cache of the manager has its first list in, and names
  // the ones that have not: a replica is ready when it knows the objects it serves.
  Check CachesSyncedCheck() const;

  // A cache of one resource, owned by the manager: it lists and watches from Start on (the
  // manager's sync period is its resync), and the manager waits for its first list before it
  // competes for the Lease. Call before Start.
  Informer& NewCache(const GroupVersionResource& gvr, InformerOptions opts = {});

  // Takes `runnable` over; it is started after those added before it and stopped before
  // them. Call before Start.
  void Add(std::unique_ptr<Runnable> runnable);

  // Runs until `ctx` ends (returns OK) or a runnable fails: one that cannot start, a
  // cache that does not sync within cache_sync_timeout, one that reports a failure after
  // it started (an endpoint whose socket died), a lost Lease. Then it returns that error,
  // which names the runnable. Every runnable is stopped when it returns.
  Status Start(const Context& ctx);

 private:
  explicit Manager(ManagerOptions opts) : opts_(std::move(opts)) {}

  ManagerOptions opts_;
  std::unique_ptr<ClientSet> clients_;
  std::unique_ptr<EventRecorder> events_;  // declared after clients_: stopped before they go
  MetricsServer metrics_;
  ProbeServer probes_;
  std::vector<std::unique_ptr<Informer>> caches_;  // declared before runnables_: outlive them
  std::vector<std::unique_ptr<Runnable>> runnables_;
};

}  // namespace enactor::kube
