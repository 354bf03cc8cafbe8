/*
 * Checks how the health of single objects is judged from their kind and status, and how the counts
 * of a pass become the Healthy condition. AssessHealth is driven by a table of objects, while
 * HealthyCondition gets a hand-filled report and a chosen time. The timeout relies on the
 * condition stored by an earlier call, so a test has to put a returned condition back into the
 * status before it asks again. The last test goes through NextStatus to see when health data is
 * kept and when it is removed.
 */
#include "controllers/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "controllers/enactor_status.h"

namespace enactor::controllers {
namespace {

using nlohmann::json;

// A null spec or status leaves the key out, which is how a table row says that nothing was
// reported. The default generation 2 matches the observedGeneration of the finished workloads
// below.
json Object(const char* api_version, const char* kind, json spec, json status, std::int64_t generation = 2) {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", "x"}, {"generation", generation}}}};
  if (!spec.is_null()) o["spec"] = std::move(spec);
  if (!status.is_null()) o["status"] = std::move(status);
  return o;
}

// Takes base by value, so the shared status it starts from stays unchanged. The update is shallow:
// a key in extra replaces the whole old value, so the row with a deletionTimestamp loses its
// generation along with the rest of the old metadata.
json With(json base, const json& extra) {
  base.update(extra);
  return base;
}

// The default reason and message are short markers that can be recognised in a result, as in
// "stalled: Oops: m".
json Cond(const char* type, const char* status, const char* reason = "R") {
  return {{"type", type}, {"status", status}, {"reason", reason}, {"message", "m"}};
}

// Most rows change one thing in an otherwise finished object. Some show which sign wins: a
// Deployment with 1 of 3 replicas updated is in progress, but with Progressing False for
// ProgressDeadlineExceeded it has failed, and a StatefulSet with all counts at 3 is still in
// progress while its two revisions differ. A missing status means current for a ConfigMap but in
// progress for a Deployment or a CRD, whose controllers have yet to report.
TEST(AssessHealth, ByKindAndConditions) {
  // A finished rollout of 3 replicas at generation 2. Rows override single fields of it, so that a
  // wrong verdict points at the overridden field.
  const json rolled = {{"observedGeneration", 2},
                       {"replicas", 3},
                       {"updatedReplicas", 3},
                       {"readyReplicas", 3},
                       {"availableReplicas", 3}};
  struct Case {
    const char* what;
    json obj;
    HealthState want;
    // An empty string is found in any message, so such a row checks the state alone.
    const char* message_part;
  } cases[] = {
      {"a ConfigMap has no status", Object("v1", "ConfigMap", nullptr, nullptr), HealthState::kCurrent, ""},
      {"a Deployment rolled out", Object("apps/v1", "Deployment", {{"replicas", 3}}, rolled), HealthState::kCurrent,
       ""},
      {"a Deployment nobody observed", Object("apps/v1", "Deployment", {{"replicas", 1}}, nullptr),
       HealthState::kInProgress, "has not observed"},
      {"an old generation observed",
       Object("apps/v1", "Deployment", {{"replicas", 3}}, With(rolled, {{"observedGeneration", 1}})),
       HealthState::kInProgress, "generation 1 of 2"},
      {"replicas not updated yet",
       Object("apps/v1", "Deployment", {{"replicas", 3}}, With(rolled, {{"updatedReplicas", 1}})),
       HealthState::kInProgress, "1 of 3 replicas updated"},
      {"replicas not available",
       Object("apps/v1", "Deployment", {{"replicas", 3}}, With(rolled, {{"availableReplicas", 2}})),
       HealthState::kInProgress, "2 of 3 replicas available"},
      {"a progress deadline exceeded",
       Object("apps/v1", "Deployment", {{"replicas", 3}},
              With(rolled, {{"updatedReplicas", 1},
                            {"conditions", json::array({Cond("Progressing", "False", "ProgressDeadlineExceeded")})}})),
       HealthState::kFailed, "progress deadline"},
      {"a StatefulSet mid-update",
       Object("apps/v1", "StatefulSet", {{"replicas", 3}},
              With(rolled, {{"currentRevision", "a"}, {"updateRevision", "b"}})),
       HealthState::kInProgress, "rolling update"},
      {"a DaemonSet not ready",
       Object("apps/v1", "DaemonSet", nullptr,
              {{"observedGeneration", 2},
               {"desiredNumberScheduled", 2},
               {"updatedNumberScheduled", 2},
               {"numberReady", 1},
               {"numberAvailable", 1}}),
       HealthState::kInProgress, "1 of 2 pods ready"},
      {"a Job complete", Object("batch/v1", "Job", nullptr, {{"conditions", json::array({Cond("Complete", "True")})}}),
       HealthState::kCurrent, ""},
      {"a Job failed",
       Object("batch/v1", "Job", nullptr,
              {{"conditions", json::array({Cond("Failed", "True", "BackoffLimitExceeded")})}}),
       HealthState::kFailed, "BackoffLimitExceeded"},
      {"a Job running", Object("batch/v1", "Job", nullptr, {{"active", 1}}), HealthState::kInProgress, "not completed"},
      {"a PVC bound", Object("v1", "PersistentVolumeClaim", nullptr, {{"phase", "Bound"}}), HealthState::kCurrent, ""},
      {"a PVC pending", Object("v1", "PersistentVolumeClaim", nullptr, {{"phase", "Pending"}}),
       HealthState::kInProgress, "not bound"},
      {"a CRD established",
       Object("apiextensions.k8s.io/v1", "CustomResourceDefinition", nullptr,
              {{"conditions", json::array({Cond("NamesAccepted", "True"), Cond("Established", "True")})}}),
       HealthState::kCurrent, ""},
      {"a CRD whose names clash",
       Object("apiextensions.k8s.io/v1", "CustomResourceDefinition", nullptr,
              {{"conditions", json::array({Cond("NamesAccepted", "False", "NameConflict")})}}),
       HealthState::kFailed, "NameConflict"},
      {"a CRD just written", Object("apiextensions.k8s.io/v1", "CustomResourceDefinition", nullptr, nullptr),
       HealthState::kInProgress, "not established"},
      {"a custom object stalled",
       Object("e.example.com/v1", "Gadget", nullptr, {{"conditions", json::array({Cond("Stalled", "True", "Oops")})}}),
       HealthState::kFailed, "stalled: Oops: m"},
      {"a custom object reconciling",
       Object("e.example.com/v1", "Gadget", nullptr, {{"conditions", json::array({Cond("Reconciling", "True")})}}),
       HealthState::kInProgress, "reconciling"},
      {"a custom object not ready",
       Object("e.example.com/v1", "Gadget", nullptr,
              {{"conditions", json::array({Cond("Ready", "False", "Waiting")})}}),
       HealthState::kInProgress, "not ready: Waiting"},
      {"a custom object ready",
       Object("e.example.com/v1", "Gadget", nullptr, {{"conditions", json::array({Cond("Ready", "True")})}}),
       HealthState::kCurrent, ""},
      {"an object being deleted",
       With(Object("v1", "ConfigMap", nullptr, nullptr),
            {{"metadata", {{"name", "x"}, {"deletionTimestamp", "2026-12-19T00:00:00Z"}}}}),
       HealthState::kInProgress, "being deleted"},
      {"not an object", json::array(), HealthState::kUnknown, ""},
      {"a status that is not an object", Object("e.example.com/v1", "Gadget", nullptr, "odd"), HealthState::kCurrent,
       ""},
  };
  for (const auto& c : cases) {
    ObjectHealth h = AssessHealth(c.obj);
    EXPECT_EQ(h.state, c.want) << c.what << ": " << h.message;
    EXPECT_NE(h.message.find(c.message_part), std::string::npos) << c.what << ": " << h.message;
  }
}

// The offset may exceed 59 and then runs into the next minute, which lets the timeout test name
// its times as 59, 60 and 61.
TimePoint AtSecond(int second) {
  return TimePoint(std::chrono::sys_days(std::chrono::year{2026} / 12 / 19)) + std::chrono::seconds(second);
}

// Healthy turns False only once objects stayed in progress for the whole timeout, counted
// from when it turned to in progress; it stays False while they do, and True once they are current.
TEST(HealthyCondition, ProgressingUntilTheTimeoutThenFalse) {
  // One current and one progressing object add up to the 2 in "1 of 2 object(s)"; the names in
  // in_progress serve only the message.
  HealthReport h;
  h.timeout = std::chrono::seconds(60);
  h.current = 1;
  h.progressing = 1;
  h.in_progress = {"Deployment.apps default/web: 0 of 1 replicas updated"};
  json status = json::object();
  // The status is still empty, so there is no earlier condition to count from and the wait starts
  // at second 0.
  json c = HealthyCondition(status, h, 4, AtSecond(0));
  EXPECT_EQ(c["status"], "Unknown");
  EXPECT_EQ(c["reason"], "Progressing");
  EXPECT_EQ(c["message"],
            "1 of 2 object(s) in progress (timeout 1m0s): Deployment.apps default/web: 0 of 1 replicas updated");
  // Storing the condition keeps second 0 as the start of the wait. Without this the next calls
  // would find no earlier condition and begin anew.
  status["conditions"] = json::array({c});
  EXPECT_EQ(HealthyCondition(status, h, 4, AtSecond(59))["status"], "Unknown");
  // The limit is inclusive: after 59 seconds the condition is still Unknown, after exactly 60 it
  // is False. The result for second 59 was not stored, so both calls count from second 0.
  c = HealthyCondition(status, h, 4, AtSecond(60));
  EXPECT_EQ(c["status"], "False");
  EXPECT_EQ(c["reason"], "Progressing");
  EXPECT_NE(c["message"].get<std::string>().find("are not current after 1m0s"), std::string::npos);
  // The stored condition now became False at second 60. At second 61 just one second has passed
  // since then, so a check of elapsed time alone would return to Unknown; the earlier False has to
  // count as well.
  status["conditions"] = json::array({c});
  EXPECT_EQ(HealthyCondition(status, h, 4, AtSecond(61))["status"], "False")
      << "a new transition time must not restart it";
  h.progressing = 0;
  h.current = 2;
  c = HealthyCondition(status, h, 4, AtSecond(62));
  EXPECT_EQ(c["status"], "True");
  EXPECT_EQ(c["message"], "All 2 object(s) are current");
  // The 2 current objects do not outweigh a failed one: the reason becomes Failed.
  h.failed = 1;
  h.failing = {"Job.batch default/j: the job failed: BackoffLimitExceeded: m"};
  EXPECT_EQ(HealthyCondition(status, h, 4, AtSecond(63))["reason"], "Failed");
}

// NextStatus keeps the last Healthy and inventory while the pass did not get to the objects,
// and drops them once they are turned off.
TEST(HealthyCondition, KeptWhenNotAssessedAndDroppedWhenOff) {
  PassReport assessed;
  assessed.health_enabled = true;
  // The optional must hold a report before the next line reaches into it. health_enabled tells
  // whether the feature is on, and the presence of health tells whether this pass assessed
  // anything.
  assessed.health = HealthReport{};
  assessed.health->current = 2;
  json obj = {{"metadata", {{"name", "c1"}, {"namespace", "default"}, {"generation", 1}}}};
  obj["status"] = NextStatus(obj, &assessed, false, AtSecond(0));
  ASSERT_NE(FindCondition(obj["status"], "Healthy"), nullptr);
  EXPECT_EQ(obj["status"]["health"]["current"], 2);

  // Health is on but was not assessed, because the login failed first. That combination has to
  // keep the old result, as nothing new is known about the objects.
  PassReport failed_early;
  failed_early.health_enabled = true;
  failed_early.Fail(kReasonLoginFailed, "no");
  json next = NextStatus(obj, &failed_early, false, AtSecond(1));
  ASSERT_NE(FindCondition(next, "Healthy"), nullptr);
  EXPECT_EQ(next["health"], obj["status"]["health"]);

  // A default report has health off, which is different from not assessed: here the old condition
  // and counts have to go.
  PassReport off;
  json dropped = NextStatus(obj, &off, false, AtSecond(2));
  EXPECT_EQ(FindCondition(dropped, "Healthy"), nullptr);
  EXPECT_FALSE(dropped.contains("health"));
  // The removal must count as a difference, or it would not be written and the stale Healthy
  // condition would stay on the stored object.
  EXPECT_FALSE(SameOwnedStatus(obj["status"], dropped));
}

}  // namespace
}  // namespace enactor::controllers
