// Every rde_enactor_* series, defined in one place: what each counts, its labels, and how the
// series of one RDEEnactor go when the object goes. The generic registry and exposition are in
// common/metrics.h; the modules below this one report Stratum requests and RDE writes through
// metrics::StratumObserver, which InstallEnactorMetrics connects to the series defined here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace enactor::controllers {

// Registers every rde_enactor_* family on the default registry (so that /metrics shows them
// from the start) and routes the Stratum reports of the lower modules into them. Idempotent;
// the reconciler calls it when it is made.
void InstallEnactorMetrics();

// rde_enactor_operations_total{verb,value_type,outcome}: operations executed. Verbs and value
// types outside the table count as "unsupported".
void CountOperation(const std::string& verb, const std::string& value_type, bool success);
// rde_enactor_pass_duration_seconds: the length of one reconcile pass.
void ObservePassSeconds(double seconds);

// Per RDEEnactor (labels namespace and name); ForgetObject drops them all.
// rde_enactor_retry_set_size: entries of the RDE's retry set, as the last pass left it.
void SetRetrySetSize(const std::string& ns, const std::string& name, std::size_t entries);
// rde_enactor_ready: 1 when the Ready condition is True, else 0.
void SetReady(const std::string& ns, const std::string& name, bool ready);
// rde_enactor_consecutive_failures: failed passes since the last good one.
void SetConsecutiveFailures(const std::string& ns, const std::string& name, std::int64_t failures);

// rde_enactor_objects{namespace,name,health}: the objects of the last pass by health; dropped
// when health is turned off.
void SetObjectHealth(const std::string& ns, const std::string& name, int current, int progressing, int failed,
                     int unknown);
void ForgetObjectHealth(const std::string& ns, const std::string& name);
// rde_enactor_orphans: orphans of the inventory not pruned; dropped when spec.prune goes.
void SetOrphans(const std::string& ns, const std::string& name, std::size_t orphans);
void ForgetOrphans(const std::string& ns, const std::string& name);

// rde_enactor_passes_total{namespace,name,result}: passes of the RDEEnactor (suspended ones
// not counted), result "success" or "failure" (a step failed: consecutive failures grow).
void CountPass(const std::string& ns, const std::string& name, bool failed);

// Drops every per-object series of the RDEEnactor `ns`/`name` (it is gone).
void ForgetObject(const std::string& ns, const std::string& name);

// The number of per-object rde_enactor_* families with a series labelled namespace=`ns`,
// name=`name` (tests).
int ObjectSeries(const std::string& ns, const std::string& name);

}  // namespace enactor::controllers
