// Between passes: the objects a pass left in progress are read again every
// health_check_interval, so that Healthy turns True (or False at the timeout) without a pass,
// and so without a request to Stratum. A change of the object's generation or annotations
// ends the watch: the next Reconcile is a pass.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "controllers/health.h"
#include "controllers/rdeenactor_controller.h"
#include "controllers/status_reporter.h"
#include "kube/api_error.h"

namespace enactor::controllers {

using nlohmann::json;

namespace {

std::string Key(const api::v1alpha1::RDEEnactor& obj) { return obj.ObjectMeta.Namespace + "/" + obj.ObjectMeta.Name; }

// Annotations are included because changing them does not raise the generation, yet a reconcile
// request arrives as one. Status writes alter neither, so the watch does not end itself by
// reporting.
std::string Fingerprint(const api::v1alpha1::RDEEnactor& obj) {
  std::string f = std::to_string(obj.ObjectMeta.Generation);
  for (const auto& [k, v] : obj.ObjectMeta.Annotations) {
    f += '\n';
    f += k;
    f += '=';
    f += v;
  }
  return f;
}

}  // namespace

// nullopt tells the caller to run a pass; a result means that this check took its place.
std::optional<Result<kube::ReconcileResult>> RDEEnactorReconciler::CheckHealthBetweenPasses(
    const Context& ctx, const api::v1alpha1::RDEEnactor& obj, json cached) {
  const std::string key = Key(obj);
  const auto now = std::chrono::steady_clock::now();
  HealthWatch watch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = health_watch_.find(key);
    if (it == health_watch_.end()) return std::nullopt;
    // A pass due within 50 ms runs now: with 30 ms left, another check would only requeue for a
    // moment.
    if (it->second.fingerprint != Fingerprint(obj) || !obj.Spec.Health.Enabled || obj.Spec.Suspend ||
        now + std::chrono::milliseconds(50) >= it->second.next_pass) {
      health_watch_.erase(it);
      return std::nullopt;
    }
    // Copied so that the cluster reads below run without holding the mutex.
    watch = it->second;
  }
  auto as = ObjectsClient(ctx, obj);
  const controllers::Client& cluster = as ? *as : client_;
  // Settled objects keep their counts and only the unsettled ones are counted anew: from 8 current
  // and 2 unsettled, one that becomes ready gives 9 and 1.
  HealthReport h = watch.health;
  h.timeout = obj.Spec.Health.Timeout;
  h.progressing = h.unknown = 0;
  h.in_progress.clear();
  h.unsettled.clear();
  for (const auto& e : watch.health.unsettled) {
    auto live = cluster.Objects().Get(ctx, e.ApiVersion(), e.kind, e.ns, e.name);
    ObjectHealth oh = live.ok() ? AssessHealth(*live)
                                : ObjectHealth{HealthState::kUnknown, kube::IsNotFound(live.error())
                                                                          ? std::string("it is not in the cluster")
                                                                          : live.error().text()};
    h.Add(oh, e.Text(), &e);
  }
  StatusReporter status(client_, events_, opts_.now, ctx.Log(), std::move(cached));
  status.AfterHealthCheck(ctx, h);
  const json& written = status.Object();
  const json* healthy =
      written.is_object() && written.contains("status") ? FindCondition(written["status"], "Healthy") : nullptr;
  // A Healthy of False also covers the timeout, after which reading on every interval stops.
  const bool settled = h.failed > 0 || h.unsettled.empty() || (healthy && healthy->value("status", "") == "False");
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(watch.next_pass - now);
  std::lock_guard<std::mutex> lock(mu_);
  if (settled) {
    // Nothing more to look at before the next pass, which this watch still times.
    health_watch_[key].health.unsettled.clear();
    return Result<kube::ReconcileResult>(kube::ReconcileResult{false, left});
  }
  health_watch_[key].health = std::move(h);
  // The wait is capped by the time left, so a check does not push the pass back.
  return Result<kube::ReconcileResult>(kube::ReconcileResult{false, std::min(left, opts_.health_check_interval)});
}

// Call it once the outcome of the pass is final, as it shortens the requeue. With a requeue of 10m
// and an interval of 15s, the watch records the pass as due in 10m and the outcome becomes 15s.
void RDEEnactorReconciler::WatchHealth(const api::v1alpha1::RDEEnactor& obj, const PassReport& report,
                                       Result<kube::ReconcileResult>& outcome) {
  const std::string key = Key(obj);
  std::lock_guard<std::mutex> lock(mu_);
  const bool unsettled = report.health && report.health->failed == 0 && !report.health->unsettled.empty();
  // An old watch is dropped as well. If the next pass comes no later than the first check would, a
  // watch gains nothing.
  if (!outcome.ok() || !unsettled || outcome->RequeueAfter <= opts_.health_check_interval) {
    health_watch_.erase(key);
    return;
  }
  health_watch_[key] = {Fingerprint(obj), std::chrono::steady_clock::now() + outcome->RequeueAfter, *report.health};
  outcome->RequeueAfter = opts_.health_check_interval;
}

}  // namespace enactor::controllers
