/*
 * Computes the enactor's status JSON from the cached object and the report of a pass, and compares
 * two such statuses. NextStatus builds a fresh object: what the pass found goes in, and what it
 * did not get to is copied from the old status. Conditions made here pass through Condition, which
 * looks up the old one of the same type to decide the transition time. OwnedStatus and
 * SameOwnedStatus share one key list, so filtering and comparing agree on what belongs to this
 * controller. The functions keep no state between calls, and the clock comes in as an argument.
 */
#include "controllers/enactor_status.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "api/v1alpha1/rdeenactor.h"
#include "common/gofmt.h"
#include "common/redact.h"

namespace enactor::controllers {

using nlohmann::json;

namespace {

// A missing key and a non-object both give the same static null, so lookups can be chained through
// absent levels without a throw. The result refers into `o`, which must outlive it; do not pass a
// temporary.
const json& Field(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// 0 when metadata.generation is absent or not an integer.
std::int64_t Generation(const json& obj) {
  const json& g = Field(Field(obj, "metadata"), "generation");
  return g.is_number_integer() ? g.get<std::int64_t>() : 0;
}

// The old status when it is an object; a status edited by hand into something else is replaced.
json OldStatus(const json& obj) {
  const json& s = Field(obj, "status");
  return s.is_object() ? s : json::object();
}

// Only JSON integers count: a "3" or a 3.0 written by someone else gives the fallback.
std::int64_t IntOr(const json& status, const char* key, std::int64_t fallback) {
  const json& v = Field(status, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : fallback;
}

json Condition(const json& old_status, const std::string& type, const std::string& status, const std::string& reason,
               const std::string& message, std::int64_t generation, TimePoint now) {
  // Kubernetes condition times have whole seconds, so the fraction is dropped before formatting.
  std::string since = FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(now));
  if (const json* old = FindCondition(old_status, type)) {
    const json& t = Field(*old, "lastTransitionTime");
    // Only a change of status moves the time. True to False takes `now`; Unknown to Unknown with
    // another reason or message keeps the old time, and HealthyCondition measures its timeout from
    // that.
    if (Field(*old, "status") == status && t.is_string()) since = t.get<std::string>();
  }
  // Credentials are masked before the cut, because a URL cut in the middle might no longer be
  // recognised as one that carries them.
  return {{"type", type},
          {"status", status},
          {"observedGeneration", generation},
          {"lastTransitionTime", since},
          {"reason", reason},
          {"message", CutWhole(RedactUrlCredentials(message), kConditionMessageLimit)}};
}

// HealthReport::Add keeps every name; the list is shortened here, so the number left out is exact.
// Two items beyond the limit end the text with "; and 2 more".
std::string JoinFirst(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kNamedObjectsLimit; ++i) out += (i ? "; " : "") + items[i];
  if (items.size() > kNamedObjectsLimit) out += fmt::format("; and {} more", items.size() - kNamedObjectsLimit);
  return out;
}

}  // namespace

// The worst finding decides: failed, then progressing, then unknown, then current. With 1 failed
// and 3 in progress the condition is False and names only the failed one. A report of zero objects
// reaches the end and is True.
json HealthyCondition(const json& old_status, const HealthReport& h, std::int64_t generation, TimePoint now) {
  const int total = h.Total();
  if (h.failed > 0) {
    return Condition(old_status, "Healthy", "False", kReasonHealthFailed,
                     fmt::format("{} of {} object(s) failed: {}", h.failed, total, JoinFirst(h.failing)), generation,
                     now);
  }
  if (h.progressing > 0) {
    const json* old = FindCondition(old_status, "Healthy");
    const bool was_progressing = old && Field(*old, "reason") == kReasonProgressing;
    // Once late, it stays late while objects are in progress. Turning False reset
    // lastTransitionTime, so measuring from it again would flip the condition back to Unknown.
    bool late = was_progressing && Field(*old, "status") == "False";
    if (was_progressing && !late && Field(*old, "lastTransitionTime").is_string()) {
      auto since = ParseRFC3339(Field(*old, "lastTransitionTime").get<std::string>());
      // With a timeout of 5m and a transition at 10:00:00, it is late from 10:05:00 on. A time
      // that does not parse leaves it in progress.
      late = since.ok() && now - *since >= h.timeout;
    }
    if (late) {
      return Condition(old_status, "Healthy", "False", kReasonProgressing,
                       fmt::format("{} of {} object(s) are not current after {}: {}", h.progressing, total,
                                   FormatDuration(h.timeout), JoinFirst(h.in_progress)),
                       generation, now);
    }
    return Condition(old_status, "Healthy", "Unknown", kReasonProgressing,
                     fmt::format("{} of {} object(s) in progress (timeout {}): {}", h.progressing, total,
                                 FormatDuration(h.timeout), JoinFirst(h.in_progress)),
                     generation, now);
  }
  // No object is in progress at this point, so in_progress holds just the ones that could not be
  // read.
  if (h.unknown > 0) {
    return Condition(
        old_status, "Healthy", "Unknown", kReasonHealthUnknown,
        fmt::format("{} of {} object(s) could not be read: {}", h.unknown, total, JoinFirst(h.in_progress)), generation,
        now);
  }
  return Condition(old_status, "Healthy", "True", kReasonHealthy, fmt::format("All {} object(s) are current", total),
                   generation, now);
}

// Failed objects get a name in `failing` but no entry in `unsettled`, so a check between passes
// does not read them again.
void HealthReport::Add(const ObjectHealth& health, const std::string& who, const InventoryEntry* entry) {
  switch (health.state) {
    case HealthState::kCurrent:
      ++current;
      return;
    case HealthState::kFailed:
      ++failed;
      failing.push_back(who + ": " + health.message);
      return;
    case HealthState::kInProgress:
      ++progressing;
      break;
    case HealthState::kUnknown:
      ++unknown;
      break;
  }
  // Reached by the in-progress and unknown states alone. Without an entry the object is still
  // counted and named, but cannot be read again.
  in_progress.push_back(who + ": " + health.message);
  if (entry) unsettled.push_back(*entry);
}

json HealthCounts(const HealthReport& h) {
  return {{"objects", h.Total()},
          {"current", h.current},
          {"progressing", h.progressing},
          {"failed", h.failed},
          {"unknown", h.unknown}};
}

// An empty failed_reason means that nothing failed, so `reason` must be neither null nor empty: an
// empty one would not count and would let a later call take its place.
void PassReport::Fail(const char* reason, const std::string& message) {
  if (!failed_reason.empty()) return;
  failed_reason = reason;
  failed_message = message;
}

// The first match wins if a type occurs twice. The pointer leads into `status` and is valid only
// while that lives unchanged.
const json* FindCondition(const json& status, const std::string& type) {
  const json& conds = Field(status, "conditions");
  if (!conds.is_array()) return nullptr;
  for (const auto& c : conds) {
    if (Field(c, "type") == type) return &c;
  }
  return nullptr;
}

// Counters, health and inventory stay as the old status had them, and so does the top-level
// observedGeneration; only the Ready condition carries the current generation. The other
// conditions are dropped.
json ProgressingStatus(const json& obj, TimePoint now) {
  json old = OldStatus(obj);
  json next = OwnedStatus(old);
  json conds = json::array();
  conds.push_back(
      Condition(old, "Ready", "Unknown", kReasonProgressing, "The first pass is in progress", Generation(obj), now));
  next["conditions"] = conds;
  return next;
}

// `report` may be null, so each use of it below is guarded, directly or through `failed` and
// keep_old.
json NextStatus(const json& obj, const PassReport* report, bool suspended, TimePoint now) {
  const json old = OldStatus(obj);
  const std::int64_t generation = Generation(obj);
  json next = json::object();
  next["observedGeneration"] = generation;

  std::int64_t last = IntOr(old, "lastAppliedSequence", 0);
  std::int64_t pending = IntOr(old, "pendingOperations", 0);
  std::int64_t retrying = IntOr(old, "retrying", 0);
  std::int64_t failures = IntOr(old, "consecutiveFailures", 0);
  // A pass that failed before it read the RDE knows no counters, so the old ones stand: 3 pending
  // operations remain 3 instead of dropping to 0.
  if (report && report->walked) {
    last = report->last_applied;
    pending = report->pending;
    retrying = report->retrying;
  }
  const bool failed = report && !report->failed_reason.empty();
  // Without a report the count stays; a pass without a failed step resets it, even if operations
  // wait for a retry; a failed one turns 4 into 5. It stops at the maximum, since signed overflow
  // is undefined and the old value may have been edited by hand.
  if (report) failures = !failed ? 0 : failures < std::numeric_limits<std::int64_t>::max() ? failures + 1 : failures;

  json conds = json::array();
  // The order is the precedence: suspension hides a failure, and a failed step hides waiting
  // retries. Exactly one Ready condition results.
  if (suspended) {
    conds.push_back(Condition(old, "Ready", "Unknown", kReasonSuspended,
                              "Passes are suspended (spec.suspend is true): nothing is sent to Stratum", generation,
                              now));
  } else if (failed) {
    conds.push_back(Condition(old, "Ready", "False", report->failed_reason, report->failed_message, generation, now));
  } else if (retrying > 0) {
    conds.push_back(Condition(old, "Ready", "False", kReasonOperationFailed,
                              fmt::format("{} failed operation(s) wait in the retry set", retrying), generation, now));
  } else {
    conds.push_back(Condition(old, "Ready", "True", kReasonSucceeded,
                              fmt::format("Operations applied up to sequence {}", last), generation, now));
  }
  // Reconciling and Stalled are written only while they hold. The array starts empty, so an old
  // one disappears by not being added again.
  if (!suspended && retrying > 0) {
    conds.push_back(Condition(old, "Reconciling", "True", kReasonRetrying,
                              fmt::format("{} failed operation(s) wait in the retry set", retrying), generation, now));
  }
  if (!suspended && report && !report->stalled_reason.empty()) {
    conds.push_back(Condition(old, "Stalled", "True", report->stalled_reason,
                              report->stalled_message.empty() ? report->failed_message : report->stalled_message,
                              generation, now));
  } else if (suspended) {
    if (const json* s = FindCondition(old, "Stalled")) conds.push_back(*s);  // unknown until a pass runs
  }
  // Health and the inventory: this pass's when it found them, else as the last pass left them
  // (while they stay enabled).
  const bool keep_old = suspended || !report;
  if (report && report->health) {
    conds.push_back(HealthyCondition(old, *report->health, generation, now));
    next["health"] = HealthCounts(*report->health);
  } else if (keep_old || report->health_enabled) {
    // The old condition is copied whole, with its transition time, so a health timeout goes on
    // running across a pass that assessed nothing. When a pass reports health as disabled, neither
    // branch runs and both condition and counts vanish.
    if (const json* h = FindCondition(old, "Healthy")) conds.push_back(*h);
    if (Field(old, "health").is_object()) next["health"] = Field(old, "health");
  }
  if (report && report->inventory) {
    const auto& inv = *report->inventory;
    conds.push_back(Condition(old, "Pruned", inv.status, inv.reason, inv.message, generation, now));
    next["inventory"] = InventoryToJson(inv.inventory);
  } else if (keep_old || report->inventory_enabled) {
    if (const json* p = FindCondition(old, "Pruned")) conds.push_back(*p);
    if (Field(old, "inventory").is_object()) next["inventory"] = Field(old, "inventory");
  }
  next["conditions"] = conds;
  next["lastAppliedSequence"] = last;
  next["pendingOperations"] = pending;
  next["retrying"] = retrying;
  next["consecutiveFailures"] = failures;
  const json& requested = Field(Field(Field(obj, "metadata"), "annotations"), api::v1alpha1::kReconcileRequestedAt);
  // A suspended object does not answer the request, so a waiting client sees it handled only after
  // passes resume. A failed pass does answer it. A value over the limit leaves the previous answer
  // in place.
  if (requested.is_string() && !suspended &&
      requested.get_ref<const std::string&>().size() <= kReconcileAnnotationLimit) {
    next["lastHandledReconcileAt"] = requested;  // whole, so that a client waiting for it sees it equal
  } else if (Field(old, "lastHandledReconcileAt").is_string()) {
    next["lastHandledReconcileAt"] = Field(old, "lastHandledReconcileAt");
  }
  return next;
}

namespace {

bool IsOwnedType(const json& type) {
  for (const char* t : kOwnedConditionTypes) {
    if (type == t) return true;
  }
  return false;
}

// The owned conditions by type.
std::map<std::string, json> OwnedConditions(const json& status) {
  std::map<std::string, json> out;
  const json& conds = Field(status, "conditions");
  if (!conds.is_array()) return out;
  for (const auto& c : conds) {
    const json& type = Field(c, "type");
    // The first of two equal types is kept, as in FindCondition. The get cannot throw, because a
    // type equal to an owned name is a string.
    if (IsOwnedType(type)) out.emplace(type.get<std::string>(), c);
  }
  return out;
}

// A key that NextStatus starts to write must be added here too, or SameOwnedStatus misses its
// changes and OwnedStatus drops it. Conditions are left out because they are filtered by type.
constexpr const char* kOwnedKeys[] = {"observedGeneration",
                                      "lastAppliedSequence",
                                      "pendingOperations",
                                      "retrying",
                                      "consecutiveFailures",
                                      "lastHandledReconcileAt",
                                      "health",
                                      "inventory"};

}  // namespace

json OwnedStatus(const json& status) {
  json out = json::object();
  if (!status.is_object()) return out;
  for (const char* k : kOwnedKeys) {
    if (auto it = status.find(k); it != status.end()) out[k] = *it;
  }
  if (status.contains("conditions")) {
    json conds = json::array();
    // The conditional yields a copy that lives as long as the loop. Conditions that are not an
    // array give an empty array, not a missing key.
    for (const auto& c : status["conditions"].is_array() ? status["conditions"] : json::array()) {
      if (IsOwnedType(Field(c, "type"))) conds.push_back(c);
    }
    out["conditions"] = std::move(conds);
  }
  return out;
}

// An absent key equals an explicit null, since Field gives null for both. Conditions are compared
// whole, so a new message or transition time alone makes a difference.
bool SameOwnedStatus(const json& a, const json& b) {
  for (const char* k : kOwnedKeys) {
    if (Field(a, k) != Field(b, k)) return false;
  }
  return OwnedConditions(a) == OwnedConditions(b);
}

std::string CutWhole(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // CutText notes "... (N of M bytes shown)"; its longest form counts against the limit.
  const std::string total = std::to_string(text.size());
  // The number shown has at most as many digits as the total, hence twice its length. For 5000
  // bytes the note takes up to 22 + 8 = 30 bytes, so a limit of 1024 leaves 994 for text.
  const std::size_t note = std::string_view("... ( of  bytes shown)").size() + 2 * total.size();
  if (limit <= note) {
    // There is no room for the note, so this is a bare cut. It steps back while the first dropped
    // byte continues a UTF-8 character: "aéb" at limit 2 would split the é and gives "a". text[n]
    // is in range because the text is longer than the limit.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
  }
  return CutText(text, limit - note);
}

}  // namespace enactor::controllers
