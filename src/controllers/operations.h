// Running one operation of an entity against the cluster: the verb/value-type check, the
// dispatch to manifests or links, and the outcome as an OperationStatus. Failures never
// leave as errors: they become the outcome's output text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "rde/types.h"
#include "kube/runtime/manager.h"
#include "stratum/sdk/enactor_rde_manager.h"

namespace enactor::controllers {

inline constexpr int kRetryExpiryMinutes = 90;
inline constexpr const char* kSuccess = "success";

// Records one executed operation in the enactor's metrics (verb, value type, outcome).
void CountOperation(const std::string& verb, const std::string& valueType, bool success);

rde::OperationStatus executeOperation(const Context& ctx, const kube::Client& client,
                                      const enactorsdk::EnactorRDEManager& rdeManager, bool retry,
                                      const std::string& entityId, const rde::OperationSpec& op,
                                      const std::string& entityName);

Status processYamlStrings(const Context& ctx, const kube::Client& client,
                          const enactorsdk::EnactorRDEManager& rdeManager, bool retry, const nlohmann::json& values,
                          const rde::OperationSpec& op, const log::Logger& logger);

Status processYamlLinks(const Context& ctx, const kube::Client& client,
                        const enactorsdk::EnactorRDEManager& rdeManager, bool retry, const nlohmann::json& values,
                        const rde::OperationSpec& op, const log::Logger& logger);

}  // namespace enactor::controllers
