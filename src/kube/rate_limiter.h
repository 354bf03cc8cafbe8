// The client-side rate limit of the REST client: a token bucket that fills at `qps` tokens
// a second up to `burst` tokens and starts full. Each request takes a token, waiting for
// one when the bucket is empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "common/context.h"
#include "common/result.h"

namespace enactor::kube {

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // qps <= 0 (or not a finite number): no limit; a positive qps below 0.001 counts as 0.001.
  // A burst below 1 counts as 1. `now` is the clock (tests pass their own).
  TokenBucket(double qps, int burst, Clock now = &std::chrono::steady_clock::now);

  // Takes a token and says how long to wait before using it: 0 when one was in the bucket,
  // else the time until the bucket holds it.
  std::chrono::nanoseconds Reserve();
  // Puts back a token taken by Reserve and not used.
  void Unreserve();
  // Takes a token, waiting for it. When `ctx` ends first the token goes back and the
  // result is the context's error.
  Status Wait(const Context& ctx);

  bool Unlimited() const { return qps_ <= 0; }

 private:
  void Refill(std::chrono::steady_clock::time_point now);  // mu_ held

  const double qps_;
  const double burst_;
  const Clock now_;
  std::mutex mu_;
  double tokens_;  // negative while requests wait for tokens not yet there
  std::chrono::steady_clock::time_point last_;
};

}  // namespace enactor::kube
