/*
 * Turns the result of a pass, a suspension or a health check into status fields, Events and gauges
 * for one RDEEnactor. AfterPass and AfterHealthCheck build the next status from the one held in
 * obj_, compare the two to find changes worth an Event, and hand the next status to Write as their
 * last step. A successful Write replaces obj_ with what was stored, so a later call compares
 * against the result of the earlier one. Events and gauges go out before the write, so a failed
 * write does not hold them back.
 */
#include "controllers/status_reporter.h"

#include <fmt/format.h>

#include "api/v1alpha1/rdeenactor.h"
#include "common/gofmt.h"
#include "common/redact.h"
#include "controllers/enactor_metrics.h"
#include "kube/json_fields.h"

namespace enactor::controllers {

using nlohmann::json;

namespace {

std::string Str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into `obj`, or to a static empty object when metadata is missing or not an
// object, so callers can look up fields without a check. The reference lives only as long as `obj`
// is unchanged: do not pass a temporary.
const json& Meta(const json& obj) {
  static const json kEmpty = json::object();
  auto it = obj.is_object() ? obj.find("metadata") : obj.end();
  return obj.is_object() && it != obj.end() && it->is_object() ? *it : kEmpty;
}

const json& Status(const json& obj) {
  static const json kEmpty = json::object();
  auto it = obj.is_object() ? obj.find("status") : obj.end();
  return obj.is_object() && it != obj.end() && it->is_object() ? *it : kEmpty;
}

std::string ConditionField(const json& status, const char* type, const char* field) {
  const json* c = FindCondition(status, type);
  return c ? Str(*c, field) : "";
}

}  // namespace

StatusReporter::StatusReporter(controllers::Client& client, kube::EventRecorder* events, NowFunc now,
                               const log::Logger& logger, json obj)
    : client_(client), events_(events), now_(now), logger_(logger), obj_(std::move(obj)) {}

// Writes only while the status has no Ready condition; an object that has one keeps showing its
// last result while the next pass runs.
void StatusReporter::BeforePass(const Context& ctx) {
  if (FindCondition(Status(obj_), "Ready")) return;
  Write(ctx, ProgressingStatus(obj_, now_()));
}

void StatusReporter::AfterPass(const Context& ctx, const PassReport* report, bool suspended,
                               std::optional<bool> was_suspended) {
  const json old = Status(obj_);
  json next = NextStatus(obj_, report, suspended, now_());
  const std::string was = ConditionField(old, "Ready", "status");
  const std::string was_reason = ConditionField(old, "Ready", "reason");
  const std::string now_status = ConditionField(next, "Ready", "status");

  // The remembered flag wins over the cached status. Without it the old Ready reason decides: with
  // nullopt and the reason Suspended, an object that is still suspended gets no second Suspended
  // Event.
  const bool was_off = was_suspended ? *was_suspended : was_reason == kReasonSuspended;
  if (suspended) {
    if (!was_off) Event("Normal", "Suspended", "Passes are suspended (spec.suspend is true)");
  } else {
    if (was_off) Event("Normal", "Resumed", "Passes are resumed (spec.suspend is false)");
    // Only a suspended call may pass a null `report`; this branch reads it directly.
    for (const auto& op : report->operations) {
      if (op.success) {
        Event("Normal", "OperationSucceeded",
              CutWhole(fmt::format("Operation {} ({}, sequence {}) succeeded", op.name, op.verb, op.sequence),
                       kConditionMessageLimit));
      } else {
        // Redaction comes before the cut, because a cut could split a URL so that its credentials
        // are no longer recognised. The output has its own limit of 512 inside the limit for the
        // whole message.
        Event("Warning", "OperationFailed",
              CutWhole(fmt::format("Operation {} ({}, sequence {}) failed: {}", op.name, op.verb, op.sequence,
                                   CutWhole(RedactUrlCredentials(op.output), 512)),
                       kConditionMessageLimit));
      }
    }
    // An operation's failure has its own Event; other failed steps get one under their reason.
    if (!report->failed_reason.empty() && report->failed_reason != kReasonOperationFailed) {
      Event("Warning", report->failed_reason,
            CutWhole(RedactUrlCredentials(report->failed_message), kConditionMessageLimit));
    }
    // Needs an explicit False before: a first success after no Ready condition, or after the
    // Unknown of BeforePass, is no recovery. The count comes from the old status, so 3 stored
    // failures give "Ready again after 3 failed pass(es)".
    if (was == "False" && now_status == "True") {
      Event("Normal", "Recovered",
            fmt::format("Ready again after {} failed pass(es)", old.value("consecutiveFailures", json(0)).dump()));
    }
  }
  HealthAndInventory(old, next, report);
  const std::string ns = Str(Meta(obj_), "namespace"), name = Str(Meta(obj_), "name");
  SetReady(ns, name, now_status == "True");
  SetConsecutiveFailures(ns, name, next.value("consecutiveFailures", std::int64_t{0}));
  // A suspended call has no report and is not counted as a pass.
  if (report) CountPass(ns, name, !report->failed_reason.empty());
  Write(ctx, std::move(next));
}

void StatusReporter::AfterHealthCheck(const Context& ctx, const HealthReport& health) {
  const json old = Status(obj_);
  // Starts from the owned fields already stored, since a server-side apply removes fields this
  // manager applied earlier and now leaves out, unless another manager owns them too.
  json next = OwnedStatus(old);
  const std::int64_t generation = Meta(obj_).value("generation", std::int64_t{0});
  json healthy = HealthyCondition(old, health, generation, now_());
  json conds = json::array();
  // The old Healthy condition is left out and the new one appended, so the type appears once; the
  // others keep their order.
  for (const auto& c : next.value("conditions", json::array())) {
    if (Str(c, "type") != "Healthy") conds.push_back(c);
  }
  conds.push_back(std::move(healthy));
  next["conditions"] = std::move(conds);
  next["health"] = HealthCounts(health);
  // With a null report only the health part runs; the orphan gauge stays as the last pass left it.
  HealthAndInventory(old, next, nullptr);
  Write(ctx, std::move(next));
}

void StatusReporter::HealthAndInventory(const json& old, const json& next, const PassReport* report) {
  const std::string ns = Str(Meta(obj_), "namespace"), name = Str(Meta(obj_), "name");
  const json* was = FindCondition(old, "Healthy");
  const json* now = FindCondition(next, "Healthy");
  // Only a change of status or reason sends an Event. If just the message changes, say from 2
  // failed objects to 3, none is sent, so periodic checks do not repeat themselves.
  if (now && (!was || Str(*was, "status") != Str(*now, "status") || Str(*was, "reason") != Str(*now, "reason"))) {
    const std::string st = Str(*now, "status");
    if (st == "True") {
      Event("Normal", "Healthy", Str(*now, "message"));
    } else if (st == "Unknown") {
      Event("Normal", Str(*now, "reason"), Str(*now, "message"));
    } else {
      Event("Warning", "Unhealthy", Str(*now, "message"));
    }
  }
  const json& counts = kube::FieldOf(next, "health");
  if (counts.is_object()) {
    SetObjectHealth(ns, name, counts.value("current", 0), counts.value("progressing", 0), counts.value("failed", 0),
                    counts.value("unknown", 0));
  } else if (report) {
    // A pass without health counts clears the gauge; a suspended call without them leaves the last
    // values.
    ForgetObjectHealth(ns, name);
  }
  if (!report) return;
  // Without inventory data the orphan gauge keeps its last value, unless the inventory is
  // disabled.
  if (!report->inventory) {
    if (!report->inventory_enabled) ForgetOrphans(ns, name);
    return;
  }
  const InventoryReport& inv = *report->inventory;
  const json* pruned = FindCondition(next, "Pruned");
  if (!pruned) return;
  const std::string message = Str(*pruned, "message");
  if (!inv.pruned.empty()) Event("Normal", "Pruned", message);
  const json* pruned_was = FindCondition(old, "Pruned");
  const std::string reason = Str(*pruned, "reason");
  const bool held = reason == kPruneEmptySet || reason == kPruneLimitExceeded || reason == kPruneInventoryTruncated ||
                    reason == kReasonPruneFailed;
  // A hold is announced when its reason appears or changes, not on each pass it lasts. While the
  // same hold goes on, a changed set of orphans can still raise OrphansFound.
  if (held && (!pruned_was || Str(*pruned_was, "reason") != reason)) {
    Event("Warning", "PruneHeld", message);
  } else if (inv.orphans > 0 && inv.orphans_changed) {
    Event("Warning", "OrphansFound", message);
  }
  SetOrphans(ns, name, inv.orphans);
}

void StatusReporter::Write(const Context& ctx, json status) {
  if (SameOwnedStatus(Status(obj_), status)) return;  // nothing this controller owns changed: no write
  const std::string ns = Str(Meta(obj_), "namespace"), name = Str(Meta(obj_), "name");
  std::string api_version = Str(obj_, "apiVersion");
  if (api_version.empty()) api_version = std::string(api::v1alpha1::kGroup) + "/" + api::v1alpha1::kVersion;
  // Only the owned fields are applied: the API server merges the conditions by type and keeps
  // what other writers put in the status.
  json applied = {{"apiVersion", api_version},
                  {"kind", api::v1alpha1::kKind},
                  {"metadata", {{"name", name}, {"namespace", ns}}},
                  {"status", OwnedStatus(status)}};
  kube::ApplyOptions opts;
  opts.field_manager = kStatusFieldManager;
  // Takes over owned fields that another field manager has set; without force such a conflict
  // makes the apply fail.
  opts.force = true;
  auto written = client_.Rest().ApplyStatus(ctx.WithTimeout(std::chrono::seconds(10)), api::v1alpha1::kRDEEnactors, ns,
                                            name, applied, opts);
  // On failure obj_ keeps the old status, so a later comparison still finds the change unwritten.
  if (!written.ok()) {
    logger_.Error(written.error(), "unable to write the RDEEnactor's status; it is written again after the next pass");
    return;
  }
  if (written->is_object()) {
    // The server's answer holds the merged status and the current resourceVersion, which later
    // Events refer to.
    obj_ = std::move(*written);
  } else {
    obj_["status"] = std::move(status);
  }
}

void StatusReporter::Event(const std::string& type, const std::string& reason, const std::string& message) {
  if (!events_) return;
  const json& meta = Meta(obj_);
  kube::EventTarget t{Str(obj_, "apiVersion"), Str(obj_, "kind"), Str(meta, "namespace"),
                      Str(meta, "name"),       Str(meta, "uid"),  Str(meta, "resourceVersion")};
  // The constants stand in when the object lacks these fields, so the Event still names a kind and
  // version.
  if (t.api_version.empty()) t.api_version = std::string(api::v1alpha1::kGroup) + "/" + api::v1alpha1::kVersion;
  if (t.kind.empty()) t.kind = "RDEEnactor";
  events_->Event(t, type, reason, message);
}

}  // namespace enactor::controllers
