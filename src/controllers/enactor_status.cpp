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

const json& Field(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::int64_t Generation(const json& obj) {
  const json& g = Field(Field(obj, "metadata"), "generation");
  return g.is_number_integer() ? g.get<std::int64_t>() : 0;
}

// The old status when it is an object; a status edited by hand into something else is replaced.
json OldStatus(const json& obj) {
  const json& s = Field(obj, "status");
  return s.is_object() ? s : json::object();
}

std::int64_t IntOr(const json& status, const char* key, std::int64_t fallback) {
  const json& v = Field(status, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : fallback;
}

json Condition(const json& old_status, const std::string& type, const std::string& status, const std::string& reason,
               const std::string& message, std::int64_t generation, TimePoint now) {
  std::string since = FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(now));
  if (const json* old = FindCondition(old_status, type)) {
    const json& t = Field(*old, "lastTransitionTime");
    if (Field(*old, "status") == status && t.is_string()) since = t.get<std::string>();
  }
  return {{"type", type},
          {"status", status},
          {"observedGeneration", generation},
          {"lastTransitionTime", since},
          {"reason", reason},
          {"message", CutWhole(RedactUrlCredentials(message), kConditionMessageLimit)}};
}

}  // namespace

void PassReport::Fail(const char* reason, const std::string& message) {
  if (!failed_reason.empty()) return;
  failed_reason = reason;
  failed_message = message;
}

const json* FindCondition(const json& status, const std::string& type) {
  const json& conds = Field(status, "conditions");
  if (!conds.is_array()) return nullptr;
  for (const auto& c : conds) {
    if (Field(c, "type") == type) return &c;
  }
  return nullptr;
}

json ProgressingStatus(const json& obj, TimePoint now) {
  json old = OldStatus(obj);
  json next = OwnedStatus(old);
  json conds = json::array();
  conds.push_back(
      Condition(old, "Ready", "Unknown", kReasonProgressing, "The first pass is in progress", Generation(obj), now));
  next["conditions"] = conds;
  return next;
}

json NextStatus(const json& obj, const PassReport* report, bool suspended, TimePoint now) {
  const json old = OldStatus(obj);
  const std::int64_t generation = Generation(obj);
  json next = json::object();
  next["observedGeneration"] = generation;

  std::int64_t last = IntOr(old, "lastAppliedSequence", 0);
  std::int64_t pending = IntOr(old, "pendingOperations", 0);
  std::int64_t retrying = IntOr(old, "retrying", 0);
  std::int64_t failures = IntOr(old, "consecutiveFailures", 0);
  if (report && report->walked) {
    last = report->last_applied;
    pending = report->pending;
    retrying = report->retrying;
  }
  const bool failed = report && !report->failed_reason.empty();
  if (report) failures = !failed ? 0 : failures < std::numeric_limits<std::int64_t>::max() ? failures + 1 : failures;

  json conds = json::array();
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
  if (!suspended && retrying > 0) {
    conds.push_back(Condition(old, "Reconciling", "True", kReasonRetrying,
                              fmt::format("{} failed operation(s) wait in the retry set", retrying), generation, now));
  }
  if (!suspended && report && !report->stalled_reason.empty()) {
    conds.push_back(Condition(old, "Stalled", "True", report->stalled_reason, report->failed_message, generation, now));
  } else if (suspended) {
    if (const json* s = FindCondition(old, "Stalled")) conds.push_back(*s);  // unknown until a pass runs
  }
  next["conditions"] = conds;
  next["lastAppliedSequence"] = last;
  next["pendingOperations"] = pending;
  next["retrying"] = retrying;
  next["consecutiveFailures"] = failures;
  const json& requested = Field(Field(Field(obj, "metadata"), "annotations"), api::v1alpha1::kReconcileRequestedAt);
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
    if (IsOwnedType(type)) out.emplace(type.get<std::string>(), c);
  }
  return out;
}

constexpr const char* kOwnedKeys[] = {"observedGeneration", "lastAppliedSequence", "pendingOperations",
                                      "retrying",           "consecutiveFailures", "lastHandledReconcileAt"};

}  // namespace

json OwnedStatus(const json& status) {
  json out = json::object();
  if (!status.is_object()) return out;
  for (const char* k : kOwnedKeys) {
    if (auto it = status.find(k); it != status.end()) out[k] = *it;
  }
  if (status.contains("conditions")) {
    json conds = json::array();
    for (const auto& c : status["conditions"].is_array() ? status["conditions"] : json::array()) {
      if (IsOwnedType(Field(c, "type"))) conds.push_back(c);
    }
    out["conditions"] = std::move(conds);
  }
  return out;
}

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
  const std::size_t note = std::string_view("... ( of  bytes shown)").size() + 2 * total.size();
  if (limit <= note) {
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
  }
  return CutText(text, limit - note);
}

}  // namespace enactor::controllers
