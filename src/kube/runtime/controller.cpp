/*
 * Runs a reconciler over object keys on a pool of threads. Handlers set up by Watch, and Start
 * with the keys already cached, put keys on one queue; each Worker takes a key, has ProcessOne run
 * a pass, and marks it done. ProcessOne decides from the result whether and when the key comes
 * back. Watch has to come before Start for a source's cached keys to be queued there. busy_,
 * guarded by mu_, counts the passes under way and is what stopping waits on.
 */
#include "kube/runtime/controller.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <random>

#include "common/gofmt.h"
#include "kube/runtime/recover.h"

namespace enactor::kube {

using namespace std::chrono;

namespace {

// Lays out random bits as a version 4 UUID: the literal 4 opens the third group, and 0x8000 over
// 14 random bits makes the fourth start with 8, 9, a or b.
std::string NewReconcileId() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

}  // namespace

Controller::Controller(ControllerOptions opts, Reconciler& reconciler, metrics::Registry& r)
    : opts_(std::move(opts)),
      reconciler_(reconciler),
      queue_(opts_.name, r),
      total_(r.Counter("controller_runtime_reconcile_total", "Total number of reconciliations per controller",
                       {"controller", "result"})),
      errors_(r.Counter("controller_runtime_reconcile_errors_total",
                        "Total number of reconciliation errors per controller", {"controller"})),
      time_(r.Histogram("controller_runtime_reconcile_time_seconds", "Length of time per reconciliation per controller",
                        {"controller"},
                        {0.005, 0.01, 0.025, 0.05, 0.1,  0.15, 0.2,  0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
                         0.7,   0.8,  0.9,   1.0,  1.25, 1.5,  1.75, 2.0,  2.5, 3.0,  3.5, 4.0,  4.5, 5,
                         6,     7,    8,     9,    10,   15,   20,   25,   30,  40,   50,  60})),
      workers_(r.Gauge("controller_runtime_active_workers", "Number of currently used workers per controller",
                       {"controller"})),
      panics_(r.Counter("controller_runtime_reconcile_panics_total",
                        "Total number of reconciliation panics per controller", {"controller"})) {
  // These are the four result labels ProcessOne counts under; a new outcome there needs its label
  // here too.
  for (const char* result : {"success", "error", "requeue", "requeue_after"}) total_.Add({opts_.name, result}, 0);
  errors_.Add({opts_.name}, 0);
  panics_.Add({opts_.name}, 0);
  queue_.SetLongRunningHandler(
      opts_.long_running_after, [name = opts_.name](const std::string& key, nanoseconds running) {
        size_t slash = key.find('/');
        log::Root().ErrorMsg("a reconcile is taking long; its worker may be stuck",
                             {{"controller", name},
                              {"namespace", slash == std::string::npos ? "" : key.substr(0, slash)},
                              {"name", slash == std::string::npos ? key : key.substr(slash + 1)},
                              {"running", FormatDuration(duration_cast<seconds>(running))}});
      });
  r.Gauge("controller_runtime_max_concurrent_reconciles", "Maximum number of concurrent reconciles per controller",
          {"controller"})
      .Set({opts_.name}, opts_.workers);
  workers_.Set({opts_.name}, 0);
  // Separate from ctx_: this one is cancelled as soon as stopping begins, while the context of
  // running passes is cancelled only after the grace period.
  auto [stopping, stop_requested] = Context::Background().WithCancel();
  stopping_ = stopping;
  stop_requested_ = stop_requested;
}

Controller::~Controller() { StopWithin(std::chrono::nanoseconds(0)); }

// The handler keeps plain pointers to this controller and the informer, so both must live as long
// as events can arrive. Only the key is queued; the object fetched here serves the predicate
// alone.
void Controller::Watch(Informer& source, Predicate predicate) {
  sources_.push_back(&source);
  Informer* cache = &source;
  cache->AddEventHandler(
      [this, cache, predicate = std::move(predicate)](const std::string& key, Informer::Change change) {
        size_t slash = key.find('/');
        auto obj =
            slash == std::string::npos ? cache->Get("", key) : cache->Get(key.substr(0, slash), key.substr(slash + 1));
        if (predicate(key, obj, change)) queue_.Add(key);
      });
}

// The caller's context is not used: passes get one derived from Background, so only cancel_ ends
// them and a stop can grant its grace period. It must be set before the threads start, as
// ProcessOne reads ctx_ without a lock.
Status Controller::Start(const Context&) {
  auto logger = log::Root();
  logger.Info("Starting Controller",
              {{"controller", opts_.name}, {"controllerGroup", opts_.group}, {"controllerKind", opts_.kind}});
  // Keys cached before the start are queued without asking the predicate.
  for (Informer* source : sources_) {
    for (const auto& key : source->Keys()) queue_.Add(key);
  }
  auto [child, cancel] = Context::Background().WithCancel();
  ctx_ = child;
  cancel_ = cancel;
  int n = std::max(1, opts_.workers);
  for (int i = 0; i < n; ++i) workers_threads_.emplace_back([this] { Worker(); });
  logger.Info("Starting workers", {{"controller", opts_.name}, {"worker count", n}});
  return OkStatus();
}

void Controller::Stop(StopMode mode) {
  StopWithin(mode == StopMode::kNow ? nanoseconds(0) : nanoseconds(opts_.graceful_timeout));
}

// The order matters. The queue is shut down first, then running passes get the grace period, and
// only then is their context cancelled, so that a pass waiting on it can end and join can return.
// mu_ is released before the join because workers need it to finish. A second call finds no
// threads and returns early, which lets the destructor follow Stop.
void Controller::StopWithin(nanoseconds grace) {
  stop_requested_();
  if (workers_threads_.empty()) return;
  queue_.ShutDown();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ > 0 && !idle_cv_.wait_for(lock, grace, [this] { return busy_ == 0; })) {
      log::Root().ErrorMsg("the running reconcile did not finish within the grace period; cancelling it",
                           {{"controller", opts_.name}});
    }
  }
  if (cancel_) cancel_();
  for (auto& t : workers_threads_) t.join();
  workers_threads_.clear();
}

void Controller::Worker() {
  while (auto key = queue_.Get()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_.Set({opts_.name}, ++busy_);
    }
    // ProcessOne turns the reconciler's exceptions into failed passes; this catches the
    // rest, so that the worker goes on and the key is released.
    RunGuarded("controller", "processing a key failed", [&] { ProcessOne(*key); });
    queue_.Done(*key);
    // Decided under the lock, so it is true only for a worker that leaves no other pass running
    // and no key waiting; the trimming itself happens outside.
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_.Set({opts_.name}, --busy_);
      idle = busy_ == 0 && queue_.Len() == 0;
    }
    idle_cv_.notify_all();
    if (idle) ReleaseFreedMemory();
  }
}

void Controller::ReleaseFreedMemory() {
  // Passes allocate and free a lot (entity documents, answers); once the workers have nothing
  // to do, what they freed goes back to the system instead of staying in the allocator's
  // per-thread free lists. At most once a second.
  const auto now = steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked and stamped under one lock, so of two workers going idle together just one trims.
    if (now - last_release_ < std::chrono::seconds(1)) return;
    last_release_ = now;
  }
  malloc_trim(0);
}

// A key "ns/name" is split at the first slash; one without a slash is a cluster-scoped name with
// an empty namespace.
void Controller::ProcessOne(const std::string& key) {
  Request req;
  auto slash = key.find('/');
  if (slash == std::string::npos) {
    req.Name = key;
  } else {
    req.Namespace = key.substr(0, slash);
    req.Name = key.substr(slash + 1);
  }
  auto logger = std::make_shared<log::Logger>(log::Root().WithValues({{"controller", opts_.name},
                                                                      {"controllerGroup", opts_.group},
                                                                      {"controllerKind", opts_.kind},
                                                                      {"namespace", req.Namespace},
                                                                      {"name", req.Name},
                                                                      {"reconcileID", NewReconcileId()}}));
  auto start = steady_clock::now();
  Result<ReconcileResult> result = ReconcileResult{};
  try {
    result = reconciler_.Reconcile(ctx_.WithLogger(logger), req);
  } catch (...) {
    std::string what = ExceptionText(std::current_exception());
    panics_.Add({opts_.name}, 1);
    logger->ErrorMsg("Observed a panic in reconciler", {{"panic", what}});
    // An exception becomes an ordinary failed result, so it is retried and counted in errors_ as
    // well as in panics_.
    result = Error(fmt::format("panic: {} [recovered]", what));
  }
  time_.Observe({opts_.name}, duration<double>(steady_clock::now() - start).count());
  if (!result.ok()) {
    // After shutdown a failed key is not queued again, but the failure is still counted and
    // logged.
    if (!queue_.ShuttingDown()) queue_.AddRateLimited(key);
    total_.Add({opts_.name, "error"}, 1);
    errors_.Add({opts_.name}, 1);
    logger->Error(result.error(), "Reconciler error");
    return;
  }
  // Tested before Requeue, so a result with both set waits for RequeueAfter. As in client-go's
  // workqueue, Forget clears the key's backoff, so earlier failures do not slow later retries; the
  // plain Requeue below keeps the backoff growing.
  if (result->RequeueAfter > nanoseconds(0)) {
    queue_.Forget(key);
    queue_.AddAfter(key, result->RequeueAfter);
    total_.Add({opts_.name, "requeue_after"}, 1);
    return;
  }
  if (result->Requeue) {
    queue_.AddRateLimited(key);
    total_.Add({opts_.name, "requeue"}, 1);
    return;
  }
  queue_.Forget(key);
  total_.Add({opts_.name, "success"}, 1);
}

}  // namespace enactor::kube
