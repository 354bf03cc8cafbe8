// Recording outcomes in status.enactor: the read-edit-write loop on the entity tag, the
// local edit with history trimming, and the timing rules of the retry windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "rde/types.h"
#include "stratum/restclient/api_client.h"

namespace enactor::rde {

inline constexpr int kStatusWriteAttempts = 10;
inline constexpr int kHistoryLimit = 10;

// What one status write records in status.enactor.
struct EnactorStatusUpdate {
  std::string entity_id;
  std::string org_id;                      // the tenant context of the requests
  std::optional<OperationStatus> outcome;  // appended to status.enactor.operations, when set
  std::int32_t last_applied_sequence = 0;
  std::vector<FailedOperation> retry_set;  // replaces status.enactor.retrySet
  int history_limit = kHistoryLimit;       // both histories are trimmed to it
  NowFunc now = SystemNow;                 // the clock of lastAppliedTimestamp
  // The outcome is that of an operation beyond the pass's lastAppliedSequence (not a retry):
  // when the stored status already records it (its sequence is at or below the stored
  // lastAppliedSequence and an outcome of that sequence is there, as after a pass that read
  // an older version of the entity), it is not appended a second time.
  bool new_operation = false;
};

// Appends the outcome (if any) to status.enactor.operations, sets the last applied sequence
// and time, replaces the retry set; trims both histories to the limit. Up to ten attempts,
// only a stale tag (412) leads to another one.
enactor::Status UpdateEnactorStatusInRDE(const Context& ctx, const stratumswaggerclient_37_2::APIClient& client,
                                         const EnactorStatusUpdate& update);

// The local edit of one attempt; sends nothing.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<stratumswaggerclient_37_2::DefinedEntity> patchOpStatusAndRetrySetLocallyInRde(
    const std::optional<OperationStatus>& outcome, const std::vector<FailedOperation>& retry_set,
    std::int32_t last_applied_sequence, int history_limit, stratumswaggerclient_37_2::DefinedEntity rde,
    NowFunc now = SystemNow);

// Now minus the fourteen-digit UTC stamp; negative for a stamp in the future.
Result<std::chrono::nanoseconds> GetElapsedTime(std::string_view stamp, NowFunc now = SystemNow);

// True inside one of the retry windows [5,7), [10,12), [20,22), [40,42), [80,82) minutes.
bool ShouldExecuteRetry(std::chrono::nanoseconds elapsed);

}  // namespace enactor::rde
