#include "controllers/enactor_metrics.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "common/metrics.h"
#include "rde/verbs.h"

namespace enactor::controllers {

namespace {

metrics::Registry& R() { return metrics::Registry::Default(); }

metrics::Family& Operations() {
  return R().Counter("rde_enactor_operations_total", "Operations executed, by verb, value type and outcome.",
                     {"verb", "value_type", "outcome"});
}

metrics::Family& StratumRequests() {
  return R().Counter("rde_enactor_stratum_requests_total",
                     "Requests sent to the Stratum server, by status code (\"error\" when no answer came).", {"code"});
}

metrics::Family& EntityWrites() {
  return R().Counter("rde_enactor_entity_writes_total",
                     "Writes of RDEs, by writer and result (conflict: a stale entity tag).", {"writer", "result"});
}

metrics::Family& PassSeconds() {
  return R().Histogram("rde_enactor_pass_duration_seconds", "Duration of reconcile passes.", {},
                       {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300});
}

metrics::Family& RetrySetSize() {
  return R().Gauge("rde_enactor_retry_set_size", "Entries in the retry set of the RDE, as the last pass left it.",
                   {"namespace", "name"});
}

metrics::Family& Ready() {
  return R().Gauge("rde_enactor_ready", "1 when the RDEEnactor's Ready condition is True, else 0.",
                   {"namespace", "name"});
}

metrics::Family& ConsecutiveFailures() {
  return R().Gauge("rde_enactor_consecutive_failures", "Failed passes of the RDEEnactor since its last good one.",
                   {"namespace", "name"});
}

metrics::Family& Passes() {
  return R().Counter("rde_enactor_passes_total", "Passes of the RDEEnactor, by result (failure: a step failed).",
                     {"namespace", "name", "result"});
}

metrics::Family& Objects() {
  return R().Gauge("rde_enactor_objects",
                   "Objects the last pass applied, by health (current, progressing, failed, unknown); set while "
                   "spec.health.enabled is true.",
                   {"namespace", "name", "health"});
}

metrics::Family& Orphans() {
  return R().Gauge("rde_enactor_orphans",
                   "Objects of the inventory that the last complete apply no longer carries and that are not "
                   "pruned; set while spec.prune is given.",
                   {"namespace", "name"});
}

constexpr const char* kHealthLabels[] = {"current", "progressing", "failed", "unknown"};

// The per-object families, each labelled {namespace, name}.
metrics::Family* const* PerObject() {
  static metrics::Family* const families[] = {&RetrySetSize(), &Ready(), &ConsecutiveFailures(), &Orphans(), nullptr};
  return families;
}

struct StratumSeries : metrics::StratumObserver {
  void Request(int status) override {
    StratumRequests().Add({status == 0 ? std::string("error") : std::to_string(status)}, 1);
  }
  void EntityWrite(const char* writer, int status) override {
    const char* result = status == 200 ? "success" : status == 412 ? "conflict" : "failure";
    EntityWrites().Add({writer, result}, 1);
  }
};

}  // namespace

void InstallEnactorMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    Operations();
    StratumRequests();
    EntityWrites();
    PassSeconds();
    Passes();
    Objects();
    PerObject();
    static StratumSeries observer;  // lives to the end of the process
    metrics::SetStratumObserver(&observer);
  });
}

void CountOperation(const std::string& verb, const std::string& value_type, bool success) {
  // Label values come from the verb table; anything else is "unsupported".
  const bool known_type =
      std::find(std::begin(rde::kValueTypes), std::end(rde::kValueTypes), value_type) != std::end(rde::kValueTypes);
  Operations().Add({rde::FindVerb(verb) ? verb : std::string("unsupported"),
                    known_type ? value_type : std::string("unsupported"), success ? "success" : "failure"},
                   1);
}

void ObservePassSeconds(double seconds) { PassSeconds().Observe({}, seconds); }

void SetRetrySetSize(const std::string& ns, const std::string& name, std::size_t entries) {
  RetrySetSize().Set({ns, name}, static_cast<double>(entries));
}

void SetReady(const std::string& ns, const std::string& name, bool ready) { Ready().Set({ns, name}, ready ? 1 : 0); }

void SetConsecutiveFailures(const std::string& ns, const std::string& name, std::int64_t failures) {
  ConsecutiveFailures().Set({ns, name}, static_cast<double>(failures));
}

void CountPass(const std::string& ns, const std::string& name, bool failed) {
  Passes().Add({ns, name, failed ? "failure" : "success"}, 1);
}

void SetObjectHealth(const std::string& ns, const std::string& name, int current, int progressing, int failed,
                     int unknown) {
  const int counts[] = {current, progressing, failed, unknown};
  for (int i = 0; i < 4; ++i) Objects().Set({ns, name, kHealthLabels[i]}, counts[i]);
}

void ForgetObjectHealth(const std::string& ns, const std::string& name) {
  for (const char* h : kHealthLabels) Objects().Remove({ns, name, h});
}

void SetOrphans(const std::string& ns, const std::string& name, std::size_t orphans) {
  Orphans().Set({ns, name}, static_cast<double>(orphans));
}

void ForgetOrphans(const std::string& ns, const std::string& name) { Orphans().Remove({ns, name}); }

void ForgetObject(const std::string& ns, const std::string& name) {
  for (auto* const* f = PerObject(); *f; ++f) (*f)->Remove({ns, name});
  for (const char* result : {"success", "failure"}) Passes().Remove({ns, name, result});
  ForgetObjectHealth(ns, name);
}

int ObjectSeries(const std::string& ns, const std::string& name) {
  int n = 0;
  for (auto* const* f = PerObject(); *f; ++f) n += (*f)->Has({ns, name}) ? 1 : 0;
  n += Passes().Has({ns, name, "success"}) || Passes().Has({ns, name, "failure"}) ? 1 : 0;
  n += Objects().Has({ns, name, "current"}) ? 1 : 0;
  return n;
}

}  // namespace enactor::controllers
