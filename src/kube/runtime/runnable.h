// What the manager runs: anything with a start and a stop. The manager starts its runnables
// in the order they were added (those that need the leader Lease only once this replica holds
// it) and stops them in reverse.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace enactor::kube {

// How a runnable is asked to stop: kGraceful gives running work its grace period; kNow
// (the Lease is lost, so nothing may go on writing) cancels it at once.
enum class StopMode { kGraceful, kNow };

class Runnable {
 public:
  virtual ~Runnable() = default;
  // A short name for logs.
  virtual std::string Name() const = 0;
  // Starts the work on threads of its own and returns. `ctx` ends when the manager stops;
  // an error stops the manager before anything else starts.
  virtual Status Start(const Context& ctx) = 0;
  // Blocks until the runnable has synced what it serves (a cache's first list), or `ctx`
  // ended (false). The manager waits for every runnable that needs no Lease before it
  // competes for the Lease.
  virtual bool WaitForSync(const Context&) { return true; }
  // Why it has not synced yet (the last error of a cache's list), or "": for the error of a
  // sync that does not come in time.
  virtual std::string SyncProblem() const { return ""; }
  // Stops and waits for its threads; called once, after a successful Start.
  virtual void Stop(StopMode mode) = 0;
  // True when it may run only while this replica holds the leader Lease.
  virtual bool NeedLeaderElection() const { return false; }

  // Set by the manager before Start: what a runnable that fails after it started (a server
  // whose socket died) calls, from any thread; the manager then stops with that error.
  void SetFailureHandler(std::function<void(const Error&)> handler) { failure_handler_ = std::move(handler); }

 protected:
  // Reports that the runnable can no longer do its work.
  void Failed(const Error& err) const {
    if (failure_handler_) failure_handler_(err);
  }

 private:
  std::function<void(const Error&)> failure_handler_;
};

}  // namespace enactor::kube
