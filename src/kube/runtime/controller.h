// One controller: a work queue fed by an informer through a predicate, and workers that hand
// each key to the reconciler, requeue by the result, and record the reconcile metrics. The
// queue never hands out a key that a worker is still reconciling, so with several workers
// different objects are reconciled at once but one object never twice at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/metrics.h"
#include "common/result.h"
#include "kube/runtime/informer.h"
#include "kube/runtime/predicate.h"
#include "kube/runtime/runnable.h"
#include "kube/runtime/workqueue.h"

namespace enactor::kube {

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Request {
  std::string Namespace;
  std::string Name;
  std::string String() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ReconcileResult {
  bool Requeue = false;
  std::chrono::nanoseconds RequeueAfter{0};
};
// NOLINTEND(readability-identifier-naming)

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error makes the controller retry the key with its back-off; RequeueAfter runs it
  // again after the interval. An exception is caught by the controller and becomes an
  // error ("panic: <what> [recovered]"), counted in controller_runtime_reconcile_panics_total.
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

struct ControllerOptions {
  std::string name;   // the work queue's and the metrics' name, e.g. "rdeenactor"
  std::string group;  // the reconciled kind's group, for logs
  std::string kind;   // the reconciled kind, for logs
  int workers = 1;    // reconciles of different objects at once
  std::chrono::seconds graceful_timeout{30};
  // A reconcile running this long is logged as possibly stuck (again each time its
  // running time doubles); workqueue_longest_running_processor_seconds shows it too.
  std::chrono::nanoseconds long_running_after = std::chrono::minutes(5);
};

// Reconciles only while this replica leads. The reconciler and the watched informer are
// referred to, not owned: both must outlive the controller (they do when the controller is
// added to a manager that is started and stopped before they go).
class Controller : public Runnable {
 public:
  Controller(ControllerOptions opts, Reconciler& reconciler,
             metrics::Registry& registry = metrics::Registry::Default());
  ~Controller() override;

  // Queues the keys of `source` that `predicate` lets through; on Start, every cached key is
  // queued once. Call before Start.
  void Watch(Informer& source, Predicate predicate);

  WorkQueue& Queue() { return queue_; }
  // Ends when the controller is asked to stop (either way), before the running reconciles'
  // grace period: their waits (not their requests) end on it, so that they never hold up
  // the shutdown.
  const Context& Stopping() const { return stopping_; }
  const ControllerOptions& options() const { return opts_; }

  std::string Name() const override { return opts_.name; }
  bool NeedLeaderElection() const override { return true; }
  // Starts the workers. Reconciles run with contexts of their own that the manager's
  // stopping does not cancel, so that Stop can give the running ones their grace period.
  Status Start(const Context& ctx) override;
  // Stops taking keys, waits for the running reconciles up to the grace period (none with
  // kNow), then cancels them.
  void Stop(StopMode mode) override;
  // The same with an explicit grace period (tests).
  void StopWithin(std::chrono::nanoseconds grace);

 private:
  void Worker();
  void ProcessOne(const std::string& key);

  ControllerOptions opts_;
  Reconciler& reconciler_;
  WorkQueue queue_;
  std::vector<Informer*> sources_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  Context stopping_ = Context::Background();
  std::function<void()> stop_requested_;
  std::vector<std::thread> workers_threads_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  int busy_ = 0;
  std::chrono::steady_clock::time_point last_release_{};  // of ReleaseFreedMemory
  void ReleaseFreedMemory();
  metrics::Family& total_;
  metrics::Family& errors_;
  metrics::Family& time_;
  metrics::Family& workers_;
  metrics::Family& panics_;
};

}  // namespace enactor::kube
