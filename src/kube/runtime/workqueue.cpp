/*
 * Holds back retries and hands keys to workers one at a time per key. An add puts a key in
 * `dirty_` and, unless it is being processed, in `queue_`; Get moves it to `processing_`, and Done
 * takes it out and queues it again if it became dirty meanwhile. Delayed keys wait in `waiting_`,
 * ordered by time and mirrored per key in `waiting_ready_`, until the timer thread adds them.
 * `mu_` guards this state; the limiter has a lock of its own, and the two are never held together.
 */
#include "kube/runtime/workqueue.h"

#include <algorithm>
#include <cmath>

#include "kube/runtime/recover.h"

namespace enactor::kube {

using namespace std::chrono;

RateLimiter::RateLimiter(nanoseconds base, nanoseconds max, double qps, int burst)
    : base_(base),
      max_(max),
      qps_(qps),
      burst_(burst),
      tokens_(burst),
      last_(Clock::now()),
      bucket_next_(Clock::now()) {}

nanoseconds RateLimiter::When(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  int exp = failures_[key]++;
  // With the default 5 ms base the first call gives 5 ms and the third 20 ms; the 19th would give
  // about 1310 s and is cut to 1000 s. Comparing as doubles, before the cast, keeps a huge power
  // from overflowing the integer.
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  nanoseconds per_item =
      backoff > static_cast<double>(max_.count()) ? max_ : nanoseconds(static_cast<long long>(backoff));
  // Token bucket: refill since the last call, take one token; a deficit becomes a wait.
  double elapsed = duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  // The balance may go below zero, so callers in a burst line up behind each other: at 10 per
  // second and burst 100, the 101st call at one instant leaves -1 and waits 0.1 s, the 102nd 0.2
  // s.
  tokens_ -= 1;
  nanoseconds bucket(0);
  if (tokens_ < 0) bucket = nanoseconds(static_cast<long long>(-tokens_ / qps_ * 1e9));
  return std::max(per_item, bucket);
}

void RateLimiter::Forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key's next delay starts from the base again; tokens it has taken are not given back.
  failures_.erase(key);
}

int RateLimiter::NumRequeues(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

WorkQueue::WorkQueue(std::string name, metrics::Registry& r)
    : name_(std::move(name)),
      depth_(r.Gauge("workqueue_depth", "Current depth of workqueue", {"name"})),
      adds_(r.Counter("workqueue_adds_total", "Total number of adds handled by workqueue", {"name"})),
      retries_(r.Counter("workqueue_retries_total", "Total number of retries handled by workqueue", {"name"})),
      queue_duration_(r.Histogram("workqueue_queue_duration_seconds",
                                  "How long in seconds an item stays in workqueue before being requested", {"name"},
                                  metrics::ExponentialBuckets(10e-9, 10, 12))),
      work_duration_(r.Histogram("workqueue_work_duration_seconds",
                                 "How long in seconds processing an item from workqueue takes.", {"name"},
                                 metrics::ExponentialBuckets(10e-9, 10, 12))),
      unfinished_(r.Gauge("workqueue_unfinished_work_seconds",
                          "How many seconds of work has been done that is in progress and hasn't been observed by "
                          "work_duration. Large values indicate stuck threads. One can deduce the number of stuck "
                          "threads by observing the rate at which this increases.",
                          {"name"})),
      longest_(r.Gauge("workqueue_longest_running_processor_seconds",
                       "How many seconds has the longest running processor for workqueue been running.", {"name"})) {
  depth_.Set({name_}, 0);
  unfinished_.Set({name_}, 0);
  longest_.Set({name_}, 0);
  // Started in the body because the metric references are declared after `delay_thread_` and the
  // loop uses them. DelayLoop is run again for as long as RunGuarded returns false.
  delay_thread_ = std::thread([this] {
    while (!RunGuarded("work-queue", "the work queue's timer failed", [this] { DelayLoop(); })) {
    }
  });
}

// Joins only the timer thread. Workers must have left Get and Done before this, since both use the
// members destroyed here.
WorkQueue::~WorkQueue() {
  ShutDown();
  if (delay_thread_.joinable()) delay_thread_.join();
}

// Needs `mu_` held. A key in `queue_` is also in `dirty_` and not in `processing_`, so no two
// workers get the same key. Repeated adds before the next Get count once in `adds_`.
void WorkQueue::AddLocked(const std::string& key) {
  if (shutting_down_ || dirty_.count(key)) return;
  adds_.Add({name_}, 1);
  dirty_.insert(key);
  if (processing_.count(key)) return;  // queued again when Done is called
  added_at_[key] = Clock::now();
  queue_.push_back(key);
  depth_.Set({name_}, static_cast<double>(queue_.size()));
  cv_.notify_one();
}

void WorkQueue::Add(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  AddLocked(key);
}

void WorkQueue::AddAfter(const std::string& key, nanoseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_) return;
  // An immediate add leaves an already planned delayed one in place, so the key comes up again
  // when that falls due.
  if (delay <= nanoseconds(0)) {
    AddLocked(key);
    return;
  }
  auto ready = Clock::now() + delay;
  auto it = waiting_ready_.find(key);
  if (it != waiting_ready_.end()) {
    if (it->second <= ready) return;  // an earlier wake-up is already planned
    // The new time is earlier, so the old entry goes first: each key has at most one entry in
    // `waiting_`.
    for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
      if (w->second == key) {
        waiting_.erase(w);
        break;
      }
    }
  }
  waiting_ready_[key] = ready;
  waiting_.emplace(ready, key);
  delay_cv_.notify_one();
}

// The failure is counted and a token taken even when AddAfter then ignores the add, for an earlier
// wake-up or a shutdown.
void WorkQueue::AddRateLimited(const std::string& key) {
  retries_.Add({name_}, 1);
  AddAfter(key, limiter_.When(key));
}

void WorkQueue::Forget(const std::string& key) { limiter_.Forget(key); }

void WorkQueue::Drop(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = waiting_ready_.find(key); it != waiting_ready_.end()) {
      // Several keys can share one ready time, so the range is searched for this one.
      auto [from, to] = waiting_.equal_range(it->second);
      for (auto w = from; w != to; ++w) {
        if (w->second == key) {
          waiting_.erase(w);
          break;
        }
      }
      waiting_ready_.erase(it);
    }
  }
  limiter_.Forget(key);
}

size_t WorkQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_ready_.size();
}
int WorkQueue::NumRequeues(const std::string& key) const { return limiter_.NumRequeues(key); }

void WorkQueue::SetLongRunningHandler(nanoseconds after, LongRunningHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  long_after_ = after;
  long_handler_ = std::move(handler);
}

std::vector<std::pair<std::string, WorkQueue::Clock::duration>> WorkQueue::WatchProcessing(Clock::time_point now) {
  std::vector<std::pair<std::string, Clock::duration>> report;
  double total = 0, longest = 0;
  for (auto it = next_report_.begin(); it != next_report_.end();) {
    it = started_at_.count(it->first) ? std::next(it) : next_report_.erase(it);
  }
  for (const auto& [key, started] : started_at_) {
    double secs = duration<double>(now - started).count();
    total += secs;
    longest = std::max(longest, secs);
    if (!long_handler_ || long_after_.count() <= 0) continue;
    auto running = now - started;
    // The first threshold is `long_after_`, then it doubles: with one minute, a key is reported at
    // about 1, 2 and 4 minutes.
    auto due = next_report_.try_emplace(key, long_after_).first;
    if (running >= due->second) {
      report.emplace_back(key, running);
      due->second *= 2;
    }
  }
  unfinished_.Set({name_}, total);
  longest_.Set({name_}, longest);
  return report;
}

void WorkQueue::DelayLoop() {
  // While keys are processed the loop wakes twice a second to update the gauges of work in
  // progress; when nothing is, it sleeps until the next delayed key is due.
  constexpr milliseconds kProcessingTick(500);
  std::unique_lock<std::mutex> lock(mu_);
  while (!shutting_down_) {
    auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      std::string key = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      waiting_ready_.erase(key);
      AddLocked(key);
    }
    auto report = WatchProcessing(now);
    if (!report.empty()) {
      // The handler is copied and called without the lock, so it may call the queue itself and
      // does not hold up workers.
      LongRunningHandler handler = long_handler_;
      lock.unlock();
      for (const auto& entry : report) {
        RunGuarded("work-queue", "reporting a long-running key failed", [&] { handler(entry.first, entry.second); });
      }
      lock.lock();
      // Keys, deadlines or the shutdown flag may have changed while unlocked, and a notification
      // then would be missed, so everything is checked again before sleeping.
      continue;
    }
    auto until = waiting_.empty() ? Clock::time_point::max() : waiting_.begin()->first;
    if (!started_at_.empty()) until = std::min(until, now + kProcessingTick);
    if (until == Clock::time_point::max()) {
      delay_cv_.wait(lock);
    } else {
      delay_cv_.wait_until(lock, until);
    }
  }
}

std::optional<std::string> WorkQueue::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty() || shutting_down_; });
  // After a shutdown the keys still queued are handed out first; nullopt comes only once the queue
  // is empty.
  if (queue_.empty()) return std::nullopt;
  std::string key = queue_.front();
  queue_.erase(queue_.begin());
  depth_.Set({name_}, static_cast<double>(queue_.size()));
  auto now = Clock::now();
  if (auto it = added_at_.find(key); it != added_at_.end()) {
    queue_duration_.Observe({name_}, duration<double>(now - it->second).count());
    added_at_.erase(it);
  }
  started_at_[key] = now;
  processing_.insert(key);
  // Cleared before the work starts, so that an add made during it is remembered and leads to
  // another run.
  dirty_.erase(key);
  delay_cv_.notify_one();  // the timer starts watching the work in progress
  return key;
}

// Must follow each Get that returned a key; otherwise the key stays in `processing_` and later
// adds of it never reach the queue.
void WorkQueue::Done(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  processing_.erase(key);
  if (auto it = started_at_.find(key); it != started_at_.end()) {
    work_duration_.Observe({name_}, duration<double>(Clock::now() - it->second).count());
    started_at_.erase(it);
  }
  if (started_at_.empty()) {
    unfinished_.Set({name_}, 0);
    longest_.Set({name_}, 0);
  }
  if (dirty_.count(key)) {
    // The AddLocked call that marked the key dirty already counted the add; its queue time runs
    // from here.
    added_at_[key] = Clock::now();
    queue_.push_back(key);
    depth_.Set({name_}, static_cast<double>(queue_.size()));
    cv_.notify_one();
  }
}

void WorkQueue::ShutDown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a waiter cannot test the flag, miss the notification and then
    // sleep on. Keys still waiting for their delay are not added any more.
    shutting_down_ = true;
  }
  cv_.notify_all();
  delay_cv_.notify_all();
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

// Leaves out delayed keys and those being processed, even if they were added again.
size_t WorkQueue::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace enactor::kube
