// The RDEEnactor's own status, as kubectl shows it: what the last pass found, in the standard
// condition shape (Ready, Reconciling, Stalled), with the counters operators ask for. It is
// computed from the object as cached and the report of a pass; the reconciler writes it
// through the status subresource only when something in it changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "controllers/health.h"
#include "controllers/inventory.h"

namespace enactor::controllers {

// Ready reasons of a failed step, and the others.
inline constexpr const char* kReasonSucceeded = "Succeeded";
inline constexpr const char* kReasonProgressing = "Progressing";
inline constexpr const char* kReasonSuspended = "Suspended";
inline constexpr const char* kReasonCredentialsNotFound = "CredentialsNotFound";
inline constexpr const char* kReasonLoginFailed = "LoginFailed";
inline constexpr const char* kReasonOrganisationNotFound = "OrganisationNotFound";
inline constexpr const char* kReasonEntityReadFailed = "EntityReadFailed";
inline constexpr const char* kReasonManifestsFailed = "ManifestsFailed";
inline constexpr const char* kReasonOperationFailed = "OperationFailed";
inline constexpr const char* kReasonStatusWriteFailed = "StatusWriteFailed";
// Reconciling and Stalled reasons.
inline constexpr const char* kReasonRetrying = "Retrying";
inline constexpr const char* kReasonSecretRefMissing = "SecretRefMissing";
inline constexpr const char* kReasonInvalidSite = "InvalidSite";
// Healthy reasons.
inline constexpr const char* kReasonHealthy = "Healthy";
inline constexpr const char* kReasonHealthFailed = "Failed";
inline constexpr const char* kReasonHealthUnknown = "ReadFailed";
// Pruned reasons besides the held ones of inventory.h.
inline constexpr const char* kReasonPruned = "Pruned";
inline constexpr const char* kReasonNoOrphans = "NoOrphans";
inline constexpr const char* kReasonOrphansKept = "OrphansKept";
inline constexpr const char* kReasonPruneFailed = "PruneFailed";

// Longest condition and Event message; longer texts are cut with their length noted, the
// note included in the limit.
inline constexpr std::size_t kConditionMessageLimit = 1024;
// Longest reconcile-requested-at value echoed in lastHandledReconcileAt: the API server's own
// bound on all of an object's annotations together, so a value it accepted is echoed whole.
inline constexpr std::size_t kReconcileAnnotationLimit = 256 * 1024;

// The field manager of the status writes (server-side apply of the status subresource).
inline constexpr const char* kStatusFieldManager = "rde-enactor";
// The condition types this controller writes; other writers may add conditions of their own.
inline constexpr const char* kOwnedConditionTypes[] = {"Ready", "Reconciling", "Stalled", "Healthy", "Pruned"};

// The health of the objects one pass applied (or a check between passes read again).
struct HealthReport {
  int current = 0, progressing = 0, failed = 0, unknown = 0;
  std::vector<std::string> failing;       // "Kind ns/name: why" of the failed ones, the first few
  std::vector<std::string> in_progress;   // the same of those in progress (or not read)
  std::chrono::nanoseconds timeout{0};    // spec.health.timeout
  std::vector<InventoryEntry> unsettled;  // in progress or not read: a check between passes reads them again
  int Total() const { return current + progressing + failed + unknown; }
  // Counts one object (`who` names it in messages; `entry`, when known, is read again while it
  // is in progress or unknown).
  void Add(const ObjectHealth& health, const std::string& who, const InventoryEntry* entry);
};

// What the inventory step of one pass found and did.
struct InventoryReport {
  Inventory inventory;              // as the status keeps it after the pass
  std::string reason, message;      // the Pruned condition
  std::string status = "True";      // of the Pruned condition
  std::vector<std::string> pruned;  // objects deleted in this pass
  std::size_t orphans = 0;          // orphans left in the cluster
  bool orphans_changed = false;     // the set of orphans is not the one the last pass left
};

// What one pass found.
struct PassReport {
  std::string failed_reason;   // the Ready reason of the step that failed; "" when none did
  std::string failed_message;  // that step's error text (Secret values already masked)
  std::string stalled_reason;  // set when only a person can clear the failure
  // Set once the pass has read status.enactor; the counters are as the pass left the RDE.
  bool walked = false;
  std::int32_t last_applied = 0;
  int pending = 0;   // operations beyond last_applied
  int retrying = 0;  // entries of the retry set
  struct Operation {
    std::string verb, name;
    std::int32_t sequence = 0;
    bool success = false;
    std::string output;
  };
  std::vector<Operation> operations;         // executed in this pass, retries included, in order
  std::string stalled_message;               // the Stalled message when it is not failed_message
  std::optional<HealthReport> health;        // set when spec.health is enabled and objects were assessed
  bool health_enabled = false;               // spec.health.enabled: off drops the Healthy condition
  std::optional<InventoryReport> inventory;  // set when spec.prune is given and the pass got to the manifests
  bool inventory_enabled = false;            // spec.prune given: off drops the inventory

  // Records the first failure of the pass (a later one does not replace it).
  void Fail(const char* reason, const std::string& message);
};

// The status after a pass (`report`), or after a suspended one (`report` null), given the
// object as cached (its metadata and old status). Conditions keep their lastTransitionTime
// while their status stays the same.
nlohmann::json NextStatus(const nlohmann::json& obj, const PassReport* report, bool suspended, TimePoint now);

// The Healthy condition for `health`, given the old status: in progress past the timeout
// (counted from when the condition turned to progressing) is False.
nlohmann::json HealthyCondition(const nlohmann::json& old_status, const HealthReport& health, std::int64_t generation,
                                TimePoint now);
// status.health of a report.
nlohmann::json HealthCounts(const HealthReport& health);

// The status before the first pass ends: Ready Unknown, reason Progressing (nothing else).
nlohmann::json ProgressingStatus(const nlohmann::json& obj, TimePoint now);

// The condition of `type` in a status, or null.
const nlohmann::json* FindCondition(const nlohmann::json& status, const std::string& type);

// The part of a status this controller writes: its own keys, and of the conditions those of
// the owned types. What other writers put in the status is left out.
nlohmann::json OwnedStatus(const nlohmann::json& status);
// True when two statuses agree on every field this controller writes (conditions compared by
// type, in any order).
bool SameOwnedStatus(const nlohmann::json& a, const nlohmann::json& b);

// `text` when it fits in `limit` bytes; else its first bytes (cut at a UTF-8 boundary) and a
// note of how much is shown, together at most `limit` bytes.
std::string CutWhole(std::string_view text, std::size_t limit);

}  // namespace enactor::controllers
