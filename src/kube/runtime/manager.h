// The controller manager: it composes the runnables (metrics server, probe server, the
// RDEEnactor cache, leader election and the controller), starts them in that order and
// stops them in reverse when its context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/scheme.h"
#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "kube/discovery.h"
#include "kube/runtime/event_recorder.h"
#include "kube/object_client.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/controller.h"
#include "kube/runtime/informer.h"
#include "kube/runtime/leader_election.h"
#include "kube/runtime/servers.h"
#include "kube/secret.h"

namespace enactor::kube {

struct ManagerOptions {
  std::string metrics_bind_address = ":8080";
  std::string health_probe_bind_address = ":8081";
  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;  // "" = the service account's namespace
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  std::chrono::seconds graceful_shutdown_timeout{30};
  std::chrono::nanoseconds sync_period = std::chrono::hours(10);
  std::string service_account_namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
};

// The manager's client: RDEEnactor objects are served from the cache, Secrets are read
// with a direct GET, and generic objects go through the RESTMapper.
class Client {
 public:
  Client(RestClient& rest, Informer& cache, ObjectClient& objects, RESTMapper& mapper)
      : rest_(rest), cache_(cache), objects_(objects), mapper_(mapper) {}
  // A NotFound API error when the object is not in the cache.
  Result<api::v1alpha1::RDEEnactor> GetRDEEnactor(const Context& ctx, const std::string& ns,
                                                  const std::string& name) const;
  // The cached object as the API server sent it (status included); nullopt when not cached.
  std::optional<nlohmann::json> GetRDEEnactorObject(const std::string& ns, const std::string& name) const;
  Result<Secret> GetSecret(const Context& ctx, const std::string& ns, const std::string& name) const;
  ObjectClient& Objects() const { return objects_; }
  RESTMapper& GetRESTMapper() const { return mapper_; }
  RestClient& Rest() const { return rest_; }

 private:
  RestClient& rest_;
  Informer& cache_;
  ObjectClient& objects_;
  RESTMapper& mapper_;
};

class Manager {
 public:
  // Connects the clients and binds both endpoints (a taken address fails here).
  static Result<std::unique_ptr<Manager>> New(const RestConfig& config, api::Scheme& scheme, ManagerOptions opts);
  ~Manager();

  Client& GetClient() { return *client_; }
  api::Scheme& GetScheme() { return scheme_; }
  Informer& GetCache() { return *cache_; }
  RestClient& GetRestClient() { return *rest_; }
  // The recorder of Kubernetes Events; it lives as long as the manager.
  EventRecorder& GetEventRecorder() { return *events_; }
  int MetricsPort() const { return metrics_.port(); }
  int ProbePort() const { return probes_.port(); }

  Status AddHealthzCheck(const std::string& name, Check check) { return probes_.AddHealthzCheck(name, check); }
  Status AddReadyzCheck(const std::string& name, Check check) { return probes_.AddReadyzCheck(name, check); }

  // Registers the controller of the RDEEnactor kind with `reconciler` (one worker).
  Status AddRDEEnactorController(Reconciler& reconciler);

  // Runs until `ctx` ends (returns OK) or a runnable fails (returns its error, e.g.
  // "leader election lost").
  Status Start(const Context& ctx);

 private:
  Manager(api::Scheme& scheme, ManagerOptions opts) : scheme_(scheme), opts_(std::move(opts)) {}

  api::Scheme& scheme_;
  ManagerOptions opts_;
  RestConfig config_;
  std::unique_ptr<RestClient> rest_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<RESTMapper> mapper_;
  std::unique_ptr<ObjectClient> objects_;
  std::unique_ptr<Informer> cache_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<EventRecorder> events_;  // declared after rest_: stopped before it goes
  MetricsServer metrics_;
  ProbeServer probes_;
  std::vector<std::unique_ptr<Controller>> controllers_;
};

}  // namespace enactor::kube
