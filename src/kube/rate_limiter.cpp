#include "kube/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace enactor::kube {

using namespace std::chrono;

namespace {

// No limit for a rate that is not a positive number; a tiny one is raised so that the waits
// it gives stay representable (one token every 1,000 s at the slowest).
double SaneQps(double qps) {
  if (!std::isfinite(qps) || qps <= 0) return 0;
  return std::max(qps, 1e-3);
}

}  // namespace

TokenBucket::TokenBucket(double qps, int burst, Clock now)
    : qps_(SaneQps(qps)), burst_(std::max(burst, 1)), now_(std::move(now)), tokens_(burst_), last_(now_()) {}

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
