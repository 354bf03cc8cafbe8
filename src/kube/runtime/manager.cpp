/*
 * Builds the manager and runs its parts through one start and stop sequence. New connects the
 * clients, binds the endpoints and adds them as the first runnables; NewCache and Add append more.
 * Start brings up the runnables that need no Lease, waits for their sync, acquires the Lease if
 * asked to, and starts the rest. It then sleeps until its run context ends, which a stop, a failed
 * runnable or a lost Lease brings about, and stops everything in reverse. The first failure, kept
 * under a mutex because it may come from another thread, is what Start returns.
 */
#include "kube/runtime/manager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/gofmt.h"
#include "common/log/logger.h"
#include "kube/runtime/leader_election.h"
#include "kube/runtime/recover.h"
#include "kube/runtime/server_tls.h"

namespace enactor::kube {

using namespace std::chrono;

namespace {

// An HTTP endpoint of the manager (metrics, probes), bound when the manager was made.
class EndpointRunnable : public Runnable {
 public:
  EndpointRunnable(HttpEndpoint& endpoint, std::string name, std::function<void()> started)
      : endpoint_(endpoint), name_(std::move(name)), started_(std::move(started)) {}
  std::string Name() const override { return name_; }
  // The socket was bound earlier, so OK only says that serving has begun; later errors go through
  // Failed. An endpoint without a port starts without its log message.
  Status Start(const Context&) override {
    endpoint_.Serve([this](const Error& err) { Failed(err); });
    if (endpoint_.port() > 0) started_();
    return OkStatus();
  }
  void Stop(StopMode) override { endpoint_.Stop(); }

 private:
  HttpEndpoint& endpoint_;
  std::string name_;
  std::function<void()> started_;
};

// A cache: its list and watch run on a thread of their own until stopped.
class CacheRunnable : public Runnable {
 public:
  explicit CacheRunnable(Informer& cache) : cache_(cache) {}
  std::string Name() const override { return "cache of " + cache_.ResourceName(); }
  // The given context is left unused on purpose of order: the cache has to go on watching after
  // the run context ends, while the controllers finish their work, and ends only in Stop.
  Status Start(const Context&) override {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] { cache_.Run(c); });
    return OkStatus();
  }
  bool WaitForSync(const Context& ctx) override { return cache_.WaitForSync(ctx); }
  std::string SyncProblem() const override { return cache_.LastError(); }
  // Needs a Start before it, since there is otherwise no function to call and no thread to join.
  // The join makes sure that Run has returned before the informer can be destroyed.
  void Stop(StopMode) override {
    cancel_();
    thread_.join();
  }

 private:
  Informer& cache_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// The certificate of the secure metrics endpoint: the pair of `dir`, or a self-signed one
// for this host's name, localhost and the loopback address.
Result<std::shared_ptr<ServerTls>> MetricsTls(const std::string& dir) {
  // A directory that was given but cannot be used is an error; there is no fallback to a
  // self-signed pair.
  if (!dir.empty()) {
    auto tls = ServerTls::FromDir(dir);
    if (!tls.ok()) return Error::Wrap("the metrics certificate", tls.error());
    return tls;
  }
  std::vector<std::string> names = {"localhost"};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::string(host) != "localhost") {
    names.emplace_back(host);
  }
  auto pair = MakeSelfSignedCertificate("rde-enactor-metrics", names, {"127.0.0.1", "::1"});
  if (!pair.ok()) return Error::Wrap("the metrics certificate", pair.error());
  return ServerTls::FromPair(*pair);
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(const RestConfig& config, ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager(std::move(opts)));
  auto clients = ClientSet::New(config);
  if (!clients.ok()) return clients.error();
  m->clients_ = std::move(*clients);
  m->events_ = std::make_unique<EventRecorder>(m->clients_->Rest());

  if (m->opts_.leader_election) {
    if (m->opts_.leader_election_id.empty()) {
      return Error("LeaderElectionID must be configured");
    }
    if (m->opts_.leader_election_namespace.empty()) {
      // A file that is missing or has an empty first line leaves the namespace empty, which the
      // next test turns into the error.
      std::ifstream ns(m->opts_.service_account_namespace_file);
      std::getline(ns, m->opts_.leader_election_namespace);
      if (m->opts_.leader_election_namespace.empty()) {
        return Error(
            "unable to find leader election namespace: not running in-cluster, please specify "
            "LeaderElectionNamespace");
      }
    }
  }
  auto metrics_addr = ParseBindAddress(m->opts_.metrics_bind_address);
  if (!metrics_addr.ok()) return metrics_addr.error();
  if (auto s = m->metrics_.Bind(*metrics_addr); !s.ok()) return s.error();
  // A disabled endpoint needs no certificate, so a bad certificate directory does not fail New in
  // that case.
  if (m->opts_.metrics_secure && !metrics_addr->disabled) {
    auto tls = MetricsTls(m->opts_.metrics_cert_dir);
    if (!tls.ok()) return tls.error();
    m->metrics_.Secure(*tls, m->clients_->Rest(), m->opts_.metrics_auth);
  }
  auto probe_addr = ParseBindAddress(m->opts_.health_probe_bind_address);
  if (!probe_addr.ok()) return probe_addr.error();
  if (auto s = m->probes_.Bind(*probe_addr); !s.ok()) return s.error();
  metrics::RegisterProcessCollector(metrics::Registry::Default());

  // The callbacks outlive this function, and `m` is moved to the caller; the Manager object itself
  // stays where it is, so a plain pointer to it remains good.
  Manager* raw = m.get();
  m->Add(std::make_unique<EndpointRunnable>(m->metrics_, "metrics server", [raw] {
    log::Root()
        .WithName("controller-runtime.metrics")
        .Info("Serving metrics server",
              {{"bindAddress", raw->opts_.metrics_bind_address}, {"secure", raw->opts_.metrics_secure}});
  }));
  m->Add(std::make_unique<EndpointRunnable>(m->probes_, "health probe server", [raw] {
    log::Root().Info("starting server", {{"kind", "health probe"}, {"addr", raw->opts_.health_probe_bind_address}});
  }));
  return m;
}

// The runnables go first because they hold references to the endpoints and caches. The endpoints
// are stopped here as well, since New binds them even if Start is never called.
Manager::~Manager() {
  runnables_.clear();
  probes_.Stop();
  metrics_.Stop();
}

// The manager's sync period replaces whatever resync the caller set. The returned reference
// survives later calls, as the vector holds pointers and its growth does not move the informers.
Informer& Manager::NewCache(const GroupVersionResource& gvr, InformerOptions opts) {
  opts.resync = opts_.sync_period;
  caches_.push_back(clients_->NewInformer(gvr, std::move(opts)));
  Informer& cache = *caches_.back();
  Add(std::make_unique<CacheRunnable>(cache));
  return cache;
}

void Manager::Add(std::unique_ptr<Runnable> runnable) { runnables_.push_back(std::move(runnable)); }

// Takes the list of caches as it is now: one added after this call is not checked. The check holds
// plain pointers, so it must not be called once the manager is gone.
Check Manager::CachesSyncedCheck() const {
  std::vector<const Informer*> caches;
  for (const auto& c : caches_) caches.push_back(c.get());
  return [caches]() -> Status {
    std::string missing;
    for (const Informer* c : caches) {
      if (!c->HasSynced()) missing += (missing.empty() ? "" : ", ") + c->ResourceName();
    }
    if (missing.empty()) return OkStatus();
    return Error("caches not synced yet: " + missing);
  };
}

Status Manager::Start(const Context& ctx) {
  auto logger = log::Root();
  // Runnables stop through `run`; a failure of one of them cancels it too.
  // Named references rather than a structured binding: lambdas below capture them, which
  // clang 14 refuses for bindings.
  auto run_and_cancel = ctx.WithCancel();
  Context& run = run_and_cancel.first;
  std::function<void()>& cancel_run = run_and_cancel.second;
  std::mutex failure_mu;
  std::optional<Error> failure;
  bool lease_lost = false;
  auto fail = [&](const std::string& runnable, const Error& err) {
    std::lock_guard<std::mutex> lock(failure_mu);
    if (failure) return;  // the first failure is the one that stops the manager
    logger.Error(err, "a runnable failed; stopping the manager", {{"runnable", runnable}});
    failure = Error::Wrap(runnable, err);
    cancel_run();
  };
  // Runnables may fail on their own threads while they run; only until they are stopped.
  for (auto& r : runnables_) {
    r->SetFailureHandler([&fail, name = r->Name()](const Error& err) { fail(name, err); });
  }
  std::vector<Runnable*> started_plain, started_leading;
  // Only a runnable whose Start succeeded is recorded, so the stop loops below leave the others
  // alone.
  auto start = [&](Runnable* r, std::vector<Runnable*>& started) {
    if (auto s = r->Start(run); !s.ok()) {
      fail(r->Name(), s.error());
      return false;
    }
    started.push_back(r);
    return true;
  };

  bool ok = true;
  for (auto& r : runnables_) {
    if (!r->NeedLeaderElection() && !(ok = start(r.get(), started_plain))) break;
  }
  for (Runnable* r : started_plain) {
    if (!ok) break;
    // Each runnable gets the full timeout afresh: with 2 minutes, three slow caches may take
    // almost 6 in all. If `run` itself has ended, the wait was cut short by a stop or an earlier
    // failure, and no timeout is reported.
    Context wait = opts_.cache_sync_timeout.count() > 0 ? run.WithTimeout(opts_.cache_sync_timeout) : run;
    if (!(ok = r->WaitForSync(wait)) && !run.Done()) {
      std::string problem = r->SyncProblem();
      fail(r->Name(), Error(fmt::format("failed to wait for caches to sync: timed out after {}{}",
                                        FormatDuration(opts_.cache_sync_timeout),
                                        problem.empty() ? "" : "; last error: " + problem)));
    }
  }

  std::unique_ptr<LeaderElector> elector;
  std::thread renew_thread;
  // Renewal does not hang on `run`: the Lease must still be renewed while the leading runnables
  // finish their work after a stop.
  auto [renew_ctx, cancel_renew] = Context::Background().WithCancel();
  if (ok) {
    bool lead = true;
    if (opts_.leader_election) {
      LeaderElectionConfig cfg{opts_.leader_election_id, opts_.leader_election_namespace,
                               NewLeaderIdentity(),      opts_.lease_duration,
                               opts_.renew_deadline,     opts_.retry_period};
      elector = std::make_unique<LeaderElector>(clients_->Rest(), cfg);
      lead = elector->Acquire(run);
      if (lead) {
        renew_thread = std::thread([&, rc = renew_ctx, cr = cancel_run] {
          auto lost = [&, cr] {
            std::lock_guard<std::mutex> lock(failure_mu);
            if (!failure) failure = Error("leader election lost");
            // Set even when another failure came first, so that the runnables are still stopped at
            // once rather than gracefully.
            lease_lost = true;
            cr();
          };
          // Renewing that ends in an exception renews no more: the Lease counts as lost.
          if (!RunGuarded("leader-election", "renewing the leader Lease failed", [&] { elector->Renew(rc, lost); })) {
            lost();
          }
        });
      }
    }
    if (lead && !run.Done()) {
      for (auto& r : runnables_) {
        if (r->NeedLeaderElection() && !start(r.get(), started_leading)) break;
      }
    }
  }
  // Returns at once if a step above failed, because each such path has either cancelled `run` or
  // found it ended.
  run.SleepFor(hours(24 * 365 * 100));  // until the context ends or a runnable fails

  logger.Info("Stopping and waiting for non leader election runnables");
  bool lost_lease;
  {
    std::lock_guard<std::mutex> lock(failure_mu);
    lost_lease = lease_lost;
  }
  // Reverse order: the controllers, leader election (released after the workers stopped),
  // the caches, the endpoints.
  if (!started_leading.empty()) {
    logger.Info("Stopping and waiting for leader election runnables");
    // Without the lease the running passes must not go on writing.
    for (auto it = started_leading.rbegin(); it != started_leading.rend(); ++it) {
      (*it)->Stop(lost_lease ? StopMode::kNow : StopMode::kGraceful);
    }
  }
  // Renewing ends only after the leading runnables have stopped, and its thread is joined before
  // Release, so that no late renewal can take the Lease back. The thread also uses locals of this
  // function by reference.
  cancel_renew();
  if (renew_thread.joinable()) renew_thread.join();
  if (elector && !lost_lease) elector->Release();
  for (auto it = started_plain.rbegin(); it != started_plain.rend(); ++it) (*it)->Stop(StopMode::kGraceful);
  // The handlers refer to `fail` and through it to other locals, so they have to be dropped before
  // this function returns.
  for (auto& r : runnables_) r->SetFailureHandler(nullptr);
  clients_->Rest().CloseIdleConnections();
  logger.Info("Wait completed, proceeding to shutdown the manager");
  std::lock_guard<std::mutex> lock(failure_mu);
  if (failure) return *failure;
  return OkStatus();
}

}  // namespace enactor::kube
