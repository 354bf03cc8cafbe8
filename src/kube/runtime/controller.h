// One controller: a work queue fed by the informer, and one worker that hands each key to
// the reconciler, requeues by the result, and records the reconcile metrics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "common/metrics.h"
#include "kube/runtime/workqueue.h"

namespace enactor::kube {

struct Request {
  std::string Namespace;
  std::string Name;
  std::string String() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }
};

struct ReconcileResult {
  bool Requeue = false;
  std::chrono::nanoseconds RequeueAfter{0};
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error makes the controller retry the key with its back-off; RequeueAfter runs it
  // again after the interval.
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

struct ControllerOptions {
  std::string name;   // "rdeenactor"
  std::string group;  // "enactor.tolvane.com"
  std::string kind;   // "RDEEnactor"
  std::chrono::seconds graceful_timeout{30};
};

class Controller {
 public:
  Controller(ControllerOptions opts, Reconciler& reconciler,
             metrics::Registry& registry = metrics::Registry::Default());
  ~Controller();

  WorkQueue& Queue() { return queue_; }
  const ControllerOptions& options() const { return opts_; }
  // Starts the worker. Passes run with a child of `ctx`; pass a context that the stop
  // signal does not cancel, so that Stop can give the running pass its grace period.
  void Start(const Context& ctx);
  // Stops taking keys, waits for the running pass up to `grace` (the configured grace
  // period by default), then cancels it.
  void Stop(std::optional<std::chrono::nanoseconds> grace = std::nullopt);

 private:
  void Worker();
  void ProcessOne(const std::string& key);

  ControllerOptions opts_;
  Reconciler& reconciler_;
  WorkQueue queue_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  bool busy_ = false;
  metrics::Family& total_;
  metrics::Family& errors_;
  metrics::Family& time_;
  metrics::Family& workers_;
};

}  // namespace enactor::kube
