/*
 * Judges one Kubernetes object from its JSON and gives a state with a short reason. AssessHealth
 * applies general tests first (deletion, observed generation, Stalled and Reconciling), then the
 * rule of the object's kind, and last its Ready condition. The order matters: the rules by kind
 * trust the numbers in the status, which mean something only once the controller has seen the
 * current generation. Nothing is kept between calls, so an object can be assessed again after each
 * read.
 */
#include "controllers/health.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "kube/json_fields.h"

namespace enactor::controllers {

using nlohmann::json;

namespace {

using kube::FieldOf;
using kube::StringField;

// Keeps "absent" apart from 0, which the observedGeneration tests in AssessHealth depend on.
std::optional<std::int64_t> Int(const json& o, const char* key) {
  const json& v = FieldOf(o, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t IntOr(const json& o, const char* key, std::int64_t fallback) { return Int(o, key).value_or(fallback); }

// Returns the first match as a pointer into `status`, which must outlive it.
const json* Condition(const json& status, const char* type) {
  const json& conds = FieldOf(status, "conditions");
  if (!conds.is_array()) return nullptr;
  for (const auto& c : conds) {
    if (StringField(c, "type") == type) return &c;
  }
  return nullptr;
}

// An absent condition matches no value, not even "False": a CustomResourceDefinition without
// NamesAccepted is not taken for a rejected one.
bool ConditionIs(const json& status, const char* type, const char* value) {
  const json* c = Condition(status, type);
  return c && StringField(*c, "status") == value;
}

// Gives "reason: message", or whichever of the two is there, or "" for neither.
std::string Why(const json* c) {
  if (!c) return "";
  std::string reason = StringField(*c, "reason"), message = StringField(*c, "message");
  if (!reason.empty() && !message.empty()) return reason + ": " + message;
  return reason.empty() ? message : reason;
}

ObjectHealth Current() { return {HealthState::kCurrent, ""}; }
ObjectHealth Progressing(std::string why) { return {HealthState::kInProgress, std::move(why)}; }
ObjectHealth Failing(std::string why) { return {HealthState::kFailed, std::move(why)}; }

// Deployments, ReplicaSets and StatefulSets: every wanted replica updated, ready and available.
ObjectHealth Replicas(const std::string& kind, const json& spec, const json& status) {
  // An absent spec.replicas means 1, the API's default. With 0 wanted, the comparisons against
  // `want` all pass.
  const std::int64_t want = IntOr(spec, "replicas", 1);
  if (kind == "Deployment") {
    // Tested before the counts, which would otherwise report a rollout past its deadline as still
    // in progress.
    if (const json* p = Condition(status, "Progressing");
        p && StringField(*p, "status") == "False" && StringField(*p, "reason") == "ProgressDeadlineExceeded") {
      return Failing("progress deadline exceeded");
    }
  }
  const std::int64_t updated = IntOr(status, "updatedReplicas", 0);
  // A ReplicaSet has no updatedReplicas in its status; the fallback of 0 would keep it in progress
  // forever.
  if (kind != "ReplicaSet" && updated < want)
    return Progressing(fmt::format("{} of {} replicas updated", updated, want));
  const std::int64_t replicas = IntOr(status, "replicas", 0);
  // With 3 wanted, 3 updated and 4 in total, one old replica still runs, so the rollout is not
  // over although enough new ones exist.
  if (kind == "Deployment" && replicas > updated) {
    return Progressing(fmt::format("{} old replicas pending termination", replicas - updated));
  }
  const std::int64_t ready = IntOr(status, "readyReplicas", 0);
  if (ready < want) return Progressing(fmt::format("{} of {} replicas ready", ready, want));
  if (kind == "Deployment" || kind == "ReplicaSet") {
    const std::int64_t available = IntOr(status, "availableReplicas", 0);
    if (available < want) return Progressing(fmt::format("{} of {} replicas available", available, want));
  }
  if (kind == "StatefulSet") {
    const std::string current = StringField(status, "currentRevision"), update = StringField(status, "updateRevision");
    // The revisions differ until the rollout ends. An empty updateRevision tells nothing and is
    // passed over.
    if (!update.empty() && current != update) return Progressing("the rolling update is in progress");
  }
  return Current();
}

// The wanted number comes from the status, as it depends on the nodes. An empty status would give
// 0 wanted and count as current, so the caller must first make sure that observedGeneration is
// there.
ObjectHealth DaemonSet(const json& status) {
  const std::int64_t want = IntOr(status, "desiredNumberScheduled", 0);
  const std::int64_t updated = IntOr(status, "updatedNumberScheduled", 0);
  if (updated < want) return Progressing(fmt::format("{} of {} pods updated", updated, want));
  const std::int64_t ready = IntOr(status, "numberReady", 0);
  if (ready < want) return Progressing(fmt::format("{} of {} pods ready", ready, want));
  const std::int64_t available = IntOr(status, "numberAvailable", 0);
  if (available < want) return Progressing(fmt::format("{} of {} pods available", available, want));
  return Current();
}

// A job that is running or has not started carries neither condition and is in progress.
ObjectHealth Job(const json& status) {
  if (ConditionIs(status, "Failed", "True")) return Failing("the job failed: " + Why(Condition(status, "Failed")));
  if (ConditionIs(status, "Complete", "True")) return Current();
  return Progressing("the job has not completed");
}

ObjectHealth Crd(const json& status) {
  // Tested first, so that a name conflict shows as a failure and not as a wait for Established.
  if (ConditionIs(status, "NamesAccepted", "False")) {
    return Failing("its names are not accepted: " + Why(Condition(status, "NamesAccepted")));
  }
  if (ConditionIs(status, "Established", "True")) return Current();
  return Progressing("not established yet");
}

ObjectHealth Pod(const json& status) {
  const std::string phase = StringField(status, "phase");
  if (phase == "Succeeded") return Current();
  if (phase == "Failed") return Failing("the pod failed");
  // Running alone is not enough, as containers may not be ready yet; a pod that succeeded needs no
  // Ready condition.
  if (phase == "Running" && ConditionIs(status, "Ready", "True")) return Current();
  return Progressing(phase.empty() ? "the pod is pending" : "the pod is " + phase);
}

}  // namespace

const char* HealthLabel(HealthState s) {
  switch (s) {
    case HealthState::kCurrent:
      return "current";
    case HealthState::kInProgress:
      return "progressing";
    case HealthState::kFailed:
      return "failed";
    case HealthState::kUnknown:
      // There is no default label, so compilers can warn when a new state lacks a case.
      break;
  }
  return "unknown";
}

ObjectHealth AssessHealth(const json& obj) {
  if (!obj.is_object()) return {HealthState::kUnknown, "not an object"};
  const json& meta = FieldOf(obj, "metadata");
  // Comes before the status tests, since an object being deleted may still report itself ready.
  if (!FieldOf(meta, "deletionTimestamp").is_null()) return Progressing("it is being deleted");
  const std::string api_version = StringField(obj, "apiVersion"), kind = StringField(obj, "kind");
  // "apps/v1" gives "apps"; the core "v1" has no slash and gives an empty group.
  const std::string group =
      api_version.find('/') == std::string::npos ? "" : api_version.substr(0, api_version.find('/'));
  const json& status = FieldOf(obj, "status");
  const std::int64_t generation = IntOr(meta, "generation", 0);
  const bool workload =
      group == "apps" && (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "ReplicaSet");
  // At generation 5 with 4 observed, the rest of the status describes the old spec and must not be
  // judged. An object that reports no observedGeneration goes on to the next tests.
  if (auto observed = Int(status, "observedGeneration"); observed && *observed < generation) {
    return Progressing(fmt::format("its controller has observed generation {} of {}", *observed, generation));
  }
  // These four kinds do report the field, so its absence means that the controller has not acted
  // yet.
  if (workload && !Int(status, "observedGeneration")) return Progressing("its controller has not observed it yet");
  // Stalled goes before Reconciling, so an object with both is failed.
  if (ConditionIs(status, "Stalled", "True")) return Failing("stalled: " + Why(Condition(status, "Stalled")));
  if (ConditionIs(status, "Reconciling", "True")) {
    return Progressing("reconciling: " + Why(Condition(status, "Reconciling")));
  }
  if (workload) {
    if (kind == "DaemonSet") return DaemonSet(status);
    return Replicas(kind, FieldOf(obj, "spec"), status);
  }
  if (group == "batch" && kind == "Job") return Job(status);
  if (group.empty() && kind == "PersistentVolumeClaim") {
    return StringField(status, "phase") == "Bound" ? Current() : Progressing("not bound yet");
  }
  if (group.empty() && kind == "Pod") return Pod(status);
  if (group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") return Crd(status);
  if (const json* ready = Condition(status, "Ready")) {
    const std::string s = StringField(*ready, "status");
    if (s == "True") return Current();
    // A Ready that is False or Unknown counts as progress, not failure; HealthyCondition turns it
    // into False once the timeout is over.
    return Progressing("not ready: " + Why(ready));
  }
  // Kinds without such conditions, a ConfigMap for example, are current as soon as they exist.
  return Current();
}

}  // namespace enactor::controllers
