/*
 * Keeps one process-wide byte limit in an atomic, so any thread may change it and later reads see
 * the new value.
 */
#include "common/http/body_limits.h"

#include <atomic>

namespace enactor::http {
namespace {

std::atomic<std::int64_t>& StratumLimit() {
  static std::atomic<std::int64_t> limit{kDefaultMaxStratumResponseBytes};
  return limit;
}

}  // namespace

void SetMaxStratumResponseBytes(std::int64_t limit) { StratumLimit().store(limit); }

std::int64_t MaxStratumResponseBytes() { return StratumLimit().load(); }

}  // namespace enactor::http
