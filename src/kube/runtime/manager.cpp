#include "kube/runtime/manager.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json.h"
#include "common/log/logger.h"
#include "kube/api_error.h"

namespace enactor::kube {

using namespace std::chrono;

namespace {

const GroupVersionResource kRDEEnactors{api::v1alpha1::kGroup, api::v1alpha1::kVersion, api::v1alpha1::kResource};

// What a person edits: the generation (the spec), labels, annotations, and a deletion.
// A change of anything else (the status, the resource version) starts no pass.
std::string TriggerDigest(const nlohmann::json& obj) {
  static const nlohmann::json kNone;
  auto field = [](const nlohmann::json& o, const char* k) -> const nlohmann::json& {
    if (!o.is_object()) return kNone;
    auto it = o.find(k);
    return it == o.end() ? kNone : *it;
  };
  const nlohmann::json& meta = field(obj, "metadata");
  nlohmann::json d = nlohmann::json::array({field(meta, "generation"), field(meta, "labels"),
                                           field(meta, "annotations"), field(meta, "deletionTimestamp")});
  if (d[0].is_null()) d.push_back(field(obj, "spec"));  // a server that keeps no generation
  return enactor::json::Encode(d);
}

}  // namespace

std::optional<nlohmann::json> Client::GetRDEEnactorObject(const std::string& ns, const std::string& name) const {
  return cache_.Get(ns, name);
}

Result<api::v1alpha1::RDEEnactor> Client::GetRDEEnactor(const Context&, const std::string& ns,
                                                        const std::string& name) const {
  auto obj = cache_.Get(ns, name);
  if (!obj) {
    nlohmann::json status = {
        {"kind", "Status"},
        {"apiVersion", "v1"},
        {"status", "Failure"},
        {"message", fmt::format("{}.{} \"{}\" not found", api::v1alpha1::kResource, api::v1alpha1::kGroup, name)},
        {"reason", "NotFound"},
        {"details", {{"name", name}, {"group", api::v1alpha1::kGroup}, {"kind", api::v1alpha1::kResource}}},
        {"code", 404}};
    return ApiErrorFromStatus(status, 404);
  }
  return api::v1alpha1::DecodeRDEEnactor(*obj);
}

Result<Secret> Client::GetSecret(const Context& ctx, const std::string& ns, const std::string& name) const {
  return rest_.GetSecret(ctx, ns, name);
}

Result<std::unique_ptr<Manager>> Manager::New(const RestConfig& config, api::Scheme& scheme, ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager(scheme, std::move(opts)));
  m->config_ = config;
  auto rest = RestClient::New(config);
  if (!rest.ok()) return rest.error();
  m->rest_ = std::move(*rest);
  m->discovery_ = std::make_unique<Discovery>(*m->rest_);
  m->mapper_ = RESTMapper::ForDiscovery(*m->discovery_);
  m->objects_ = std::make_unique<ObjectClient>(*m->rest_, *m->mapper_);
  m->cache_ = std::make_unique<Informer>(*m->rest_, kRDEEnactors, m->opts_.sync_period);
  m->client_ = std::make_unique<Client>(*m->rest_, *m->cache_, *m->objects_, *m->mapper_);
  m->events_ = std::make_unique<EventRecorder>(*m->rest_);

  if (m->opts_.leader_election) {
    if (m->opts_.leader_election_id.empty()) {
      return Error("LeaderElectionID must be configured");
    }
    if (m->opts_.leader_election_namespace.empty()) {
      std::ifstream ns(m->opts_.service_account_namespace_file);
      std::getline(ns, m->opts_.leader_election_namespace);
      if (m->opts_.leader_election_namespace.empty()) {
        return Error("unable to find leader election namespace: not running in-cluster, please specify "
                     "LeaderElectionNamespace");
      }
    }
  }
  auto metrics_addr = ParseBindAddress(m->opts_.metrics_bind_address);
  if (!metrics_addr.ok()) return metrics_addr.error();
  if (auto s = m->metrics_.Bind(*metrics_addr); !s.ok()) return s.error();
  auto probe_addr = ParseBindAddress(m->opts_.health_probe_bind_address);
  if (!probe_addr.ok()) return probe_addr.error();
  if (auto s = m->probes_.Bind(*probe_addr); !s.ok()) return s.error();
  metrics::RegisterProcessCollector(metrics::Registry::Default());
  return m;
}

Manager::~Manager() {
  controllers_.clear();
  probes_.Stop();
  metrics_.Stop();
}

Status Manager::AddRDEEnactorController(Reconciler& reconciler) {
  ControllerOptions o;
  o.name = "rdeenactor";
  o.group = api::v1alpha1::kGroup;
  o.kind = "RDEEnactor";
  o.graceful_timeout = opts_.graceful_shutdown_timeout;
  auto c = std::make_unique<Controller>(o, reconciler);
  Controller* raw = c.get();
  // Passes start on creation, deletion, a change of generation, labels or annotations, and on
  // the periodic resync; status writes (ours included) start none.
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::string> digests;
  };
  auto seen = std::make_shared<Seen>();
  Informer* cache = cache_.get();
  cache_->AddEventHandler([raw, cache, seen](const std::string& key, Informer::Change change) {
    size_t slash = key.find('/');
    auto obj = slash == std::string::npos ? cache->Get("", key) : cache->Get(key.substr(0, slash), key.substr(slash + 1));
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      std::string digest = obj ? TriggerDigest(*obj) : std::string();
      auto it = seen->digests.find(key);
      bool unchanged = obj && it != seen->digests.end() && it->second == digest;
      if (obj) {
        seen->digests[key] = std::move(digest);
      } else {
        seen->digests.erase(key);
      }
      if (unchanged && change != Informer::Change::kResync) return;
    }
    raw->Queue().Add(key);
  });
  controllers_.push_back(std::move(c));
  return OkStatus();
}

Status Manager::Start(const Context& ctx) {
  auto logger = log::Root();
  metrics_.Serve();
  if (metrics_.port() > 0) logger.WithName("controller-runtime.metrics").Info("Serving metrics server", {{"bindAddress", opts_.metrics_bind_address}});
  probes_.Serve();
  if (probes_.port() > 0) logger.Info("starting server", {{"kind", "health probe"}, {"addr", opts_.health_probe_bind_address}});

  // Runnables stop through `run`; a failure of one of them cancels it too.
  auto [run, cancel_run] = ctx.WithCancel();
  std::mutex failure_mu;
  std::optional<Error> failure;

  auto [cache_ctx, cancel_cache] = Context::Background().WithCancel();
  std::thread cache_thread([this, c = cache_ctx] { cache_->Run(c); });

  std::unique_ptr<LeaderElector> elector;
  std::thread renew_thread;
  auto [renew_ctx, cancel_renew] = Context::Background().WithCancel();
  bool started = false;
  if (cache_->WaitForSync(run)) {
    bool lead = true;
    if (opts_.leader_election) {
      LeaderElectionConfig cfg{opts_.leader_election_id, opts_.leader_election_namespace, NewLeaderIdentity(),
                               opts_.lease_duration, opts_.renew_deadline, opts_.retry_period};
      elector = std::make_unique<LeaderElector>(*rest_, cfg);
      lead = elector->Acquire(run);
      if (lead) {
        renew_thread = std::thread([&, rc = renew_ctx, cr = cancel_run] {
          elector->Renew(rc, [&, cr] {
            std::lock_guard<std::mutex> lock(failure_mu);
            failure = Error("leader election lost");
            cr();
          });
        });
      }
    }
    if (lead && !run.Done()) {
      for (auto& c : controllers_) {
        logger.Info("Starting Controller", {{"controller", c->options().name}, {"controllerGroup", c->options().group},
                                            {"controllerKind", c->options().kind}});
        for (const auto& key : cache_->Keys()) c->Queue().Add(key);
        c->Start(Context::Background());
        logger.Info("Starting workers", {{"controller", c->options().name}, {"worker count", 1}});
      }
      started = true;
    }
  }
  run.SleepFor(hours(24 * 365 * 100));  // until the context ends or a runnable fails

  logger.Info("Stopping and waiting for non leader election runnables");
  // Reverse order: controller, leader election (released after the worker stopped), cache, servers.
  bool lost_lease;
  {
    std::lock_guard<std::mutex> lock(failure_mu);
    lost_lease = failure.has_value();
  }
  if (started) {
    logger.Info("Stopping and waiting for leader election runnables");
    // Without the lease the running pass must not go on writing.
    for (auto& c : controllers_) c->Stop(lost_lease ? std::optional<nanoseconds>(nanoseconds(0)) : std::nullopt);
  }
  cancel_renew();
  if (renew_thread.joinable()) renew_thread.join();
  if (elector && !lost_lease) elector->Release();
  cancel_cache();
  cache_thread.join();
  probes_.Stop();
  metrics_.Stop();
  rest_->http_client().CloseIdleConnections();
  logger.Info("Wait completed, proceeding to shutdown the manager");
  std::lock_guard<std::mutex> lock(failure_mu);
  if (failure) return *failure;
  return OkStatus();
}

}  // namespace enactor::kube
