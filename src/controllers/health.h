// Health of the objects a pass applied: whether each has become what it was applied to be,
// read from its status by the rules operators know from the Kubernetes tooling. A Deployment
// is current when its controller observed the last generation and its replicas are updated,
// ready and available; a Job when it completed; a PersistentVolumeClaim when it is bound; a
// CustomResourceDefinition when it is established; any object with Stalled, Reconciling or
// Ready conditions by them; an object without status is current.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace enactor::controllers {

enum class HealthState { kCurrent, kInProgress, kFailed, kUnknown };

// The label value of a state in rde_enactor_objects: "current", "progressing", "failed", "unknown".
const char* HealthLabel(HealthState s);

struct ObjectHealth {
  HealthState state = HealthState::kUnknown;
  std::string message;  // why, for a person; "" when current
};

// The health of an object as the API server returned it (a read, or an apply's answer).
ObjectHealth AssessHealth(const nlohmann::json& obj);

}  // namespace enactor::controllers
