/*
 * Implements cancellation as a tree of shared State nodes, with the deadline and logger held by
 * value in each Context. WithCancel adds a node, while WithDeadline and WithLogger copy the
 * Context and share its node. Parents hold children weakly, so a node lives only as long as
 * something uses it. Every chain must start at Background, because a default-constructed Context
 * has no state_ to lock.
 */
#include "common/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/log/logger.h"

namespace enactor {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Taking the children out lets them be cancelled after mu is released, so no parent lock is
      // held while a child's is taken.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }
};

Context Context::Background() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context child = *this;
  auto st = std::make_shared<State>();
  bool parent_cancelled = false;
  {
    // Checking the flag and adding the child under one lock means a concurrent Cancel either is
    // seen here or finds the child in the list.
    std::lock_guard<std::mutex> lock(state_->mu);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      // Drop references to children that are gone, so long-lived parents do not grow.
      auto& kids = state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(st);
    }
  }
  if (parent_cancelled) st->cancelled = true;
  child.state_ = st;
  std::weak_ptr<State> weak = st;
  return {child, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // A deadline can only move earlier: with 10s left, WithTimeout(30s) still ends after 10s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithLogger(std::shared_ptr<const log::Logger> logger) const {
  Context c = *this;
  c.logger_ = std::move(logger);
  return c;
}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<Error> Context::Err() const {
  if (Cancelled()) return Error(kContextCanceled);
  if (deadline_ && Clock::now() >= *deadline_) return Error(kDeadlineExceeded);
  return std::nullopt;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool by_deadline = false;
  // With 3s left, a 10s sleep waits 3s and returns false.
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    by_deadline = true;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  bool cancelled = state_->cv.wait_until(lock, until, [this] { return state_->cancelled; });
  return !cancelled && !by_deadline;
}

const log::Logger& Context::Log() const {
  if (logger_) return *logger_;
  return log::Logger::Discard();
}

}  // namespace enactor
