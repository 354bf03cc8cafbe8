#include "kube/rate_limiter.h"

#include <algorithm>

namespace enactor::kube {

using namespace std::chrono;

TokenBucket::TokenBucket(double qps, int burst, Clock now)
    : qps_(qps), burst_(std::max(burst, 1)), now_(std::move(now)), tokens_(burst_), last_(now_()) {}

void TokenBucket::Refill(steady_clock::time_point now) {
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + duration<double>(now - last_).count() * qps_);
    last_ = now;
  }
}

nanoseconds TokenBucket::Reserve() {
  if (Unlimited()) return nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  Refill(now_());
  tokens_ -= 1;
  if (tokens_ >= 0) return nanoseconds(0);
  return duration_cast<nanoseconds>(duration<double>(-tokens_ / qps_));
}

void TokenBucket::Unreserve() {
  if (Unlimited()) return;
  std::lock_guard<std::mutex> lock(mu_);
  Refill(now_());
  tokens_ = std::min(burst_, tokens_ + 1);
}

Status TokenBucket::Wait(const Context& ctx) {
  if (Unlimited()) return OkStatus();
  if (auto err = ctx.Err()) return *err;
  nanoseconds wait = Reserve();
  if (wait.count() > 0 && !ctx.SleepFor(wait)) {
    Unreserve();
    return ctx.Err().value_or(Error(kContextCanceled));
  }
  return OkStatus();
}

}  // namespace enactor::kube
