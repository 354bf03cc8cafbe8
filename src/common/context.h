// Context: cancellation, an optional deadline and the per-request logger, carried
// through every blocking call (HTTP requests, sleeps, task waits).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace enactor {

namespace log {
class Logger;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled with this one, or earlier through the returned canceller.
  std::pair<Context, std::function<void()>> WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithLogger(std::shared_ptr<const log::Logger> logger) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: "context canceled" or "context deadline exceeded"; nullopt otherwise.
  std::optional<Error> Err() const;
  bool Cancelled() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Sleeps for `d`, waking early when the context is done. Returns false when it woke early.
  bool SleepFor(Clock::duration d) const;

  // The per-request logger; a logger that discards everything when none was set.
  const log::Logger& Log() const;
  std::shared_ptr<const log::Logger> LoggerPtr() const { return logger_; }

  struct State;  // cancellation state shared by a context and its children

 private:
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const log::Logger> logger_;
};

// The text of a cancelled or expired context's error, as callers compare it.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace enactor
