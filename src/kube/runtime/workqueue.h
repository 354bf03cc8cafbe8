// The controller's work queue: keys are de-duplicated (a key queued twice is processed
// once; a key re-added while it is processed is queued again after Done), AddAfter delays
// a key, and AddRateLimited delays it by the larger of a per-key exponential back-off
// (5 ms doubling to 1000 s) and an overall token bucket (10 per second, burst 100).
// While keys are processed, workqueue_unfinished_work_seconds and
// workqueue_longest_running_processor_seconds say for how long (updated twice a second):
// a worker that is stuck shows as the latter growing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"

namespace enactor::kube {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(std::chrono::nanoseconds base = std::chrono::milliseconds(5),
              std::chrono::nanoseconds max = std::chrono::seconds(1000), double qps = 10, int burst = 100);
  // The delay before `key` may be processed again; counts a failure of it.
  std::chrono::nanoseconds When(const std::string& key, Clock::time_point now = Clock::now());
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key) const;

 private:
  std::chrono::nanoseconds base_, max_;
  double qps_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
  Clock::time_point bucket_next_;
  std::map<std::string, int> failures_;
  mutable std::mutex mu_;
};

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // `name` labels the workqueue_* metrics.
  WorkQueue(std::string name, metrics::Registry& registry = metrics::Registry::Default());
  ~WorkQueue();

  void Add(const std::string& key);
  void AddAfter(const std::string& key, std::chrono::nanoseconds delay);
  void AddRateLimited(const std::string& key);
  void Forget(const std::string& key);
  // Drops `key` altogether (its object is gone): its delayed adds and its failure count. A
  // key queued now, or being processed, stays.
  void Drop(const std::string& key);
  // Keys waiting for a delayed add (tests).
  size_t Waiting() const;
  int NumRequeues(const std::string& key) const;

  // Blocks until a key is ready or the queue shuts down (then nullopt).
  std::optional<std::string> Get();
  // Calls `handler` (on the queue's timer thread) for a key whose processing has gone on
  // for `after`, and again each time that doubles. Set before the first Get.
  using LongRunningHandler = std::function<void(const std::string& key, std::chrono::nanoseconds running)>;
  void SetLongRunningHandler(std::chrono::nanoseconds after, LongRunningHandler handler);
  void Done(const std::string& key);
  void ShutDown();
  bool ShuttingDown() const;
  size_t Len() const;

 private:
  void DelayLoop();
  void AddLocked(const std::string& key);
  // Updates the gauges of work in progress and finds the keys running long (mu_ held).
  std::vector<std::pair<std::string, Clock::duration>> WatchProcessing(Clock::time_point now);

  std::string name_;
  RateLimiter limiter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable delay_cv_;
  std::vector<std::string> queue_;
  std::set<std::string> dirty_, processing_;
  std::map<std::string, Clock::time_point> added_at_, started_at_;
  std::map<std::string, Clock::duration> next_report_;  // keys running long: when to report next
  std::chrono::nanoseconds long_after_{0};
  LongRunningHandler long_handler_;
  std::multimap<Clock::time_point, std::string> waiting_;
  std::map<std::string, Clock::time_point> waiting_ready_;  // earliest ready time per key
  bool shutting_down_ = false;
  std::thread delay_thread_;

  metrics::Family& depth_;
  metrics::Family& adds_;
  metrics::Family& retries_;
  metrics::Family& queue_duration_;
  metrics::Family& work_duration_;
  metrics::Family& unfinished_;
  metrics::Family& longest_;
};

}  // namespace enactor::kube
