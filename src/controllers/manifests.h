// Manifest objects: YAML texts from the entity split into documents, decoded into generic
// Kubernetes objects, and created or server-side applied in the cluster under the field
// manager "rdeEnactor". Errors are recorded per object and section in the entity's error
// set; a section that went through gets a success event.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "kube/runtime/manager.h"
#include "stratum/sdk/enactor_rde_manager.h"

namespace enactor::controllers {

// Every object of `yamlText`, in document order. Errors quote the failing document
// (withheld when it may hold a Secret).
Result<std::vector<nlohmann::json>> getObjectsFromYamlString(std::string_view yamlText, const log::Logger& logger);

Status patchObjectsInYamlStr(const Context& ctx, const kube::Client& client,
                             const enactorsdk::EnactorRDEManager& rdeManager, const std::string& yamlText,
                             const std::string& sectionName, const std::string& rdeId, const log::Logger& logger);

Status createObjectsInYaml(const Context& ctx, const kube::Client& client,
                           const enactorsdk::EnactorRDEManager& rdeManager, const std::string& yamlText,
                           const std::string& sectionName, const std::string& rdeId, const std::string& verb,
                           const std::string& valueType, std::int32_t sequence, const log::Logger& logger);

Status applyObjectsInCapiYaml(const Context& ctx, const kube::Client& client,
                              const enactorsdk::EnactorRDEManager& rdeManager, const nlohmann::json& spec,
                              const std::string& rdeId, const log::Logger& logger);

Status applyObjectsInYamlSet(const Context& ctx, const kube::Client& client,
                             const enactorsdk::EnactorRDEManager& rdeManager, const nlohmann::json& spec,
                             const std::string& rdeId, const log::Logger& logger);

// The object with the values of a Secret's data and stringData masked; other kinds unchanged.
nlohmann::json RedactSecret(const nlohmann::json& obj);
// A YAML text as it may be quoted in logs and errors: a text holding a "kind: Secret" line
// is replaced by a note of its length.
std::string QuotableYaml(std::string_view text);
// A YAML text as it may be logged: Secret objects in it masked. A text that does not decode
// is quoted only when QuotableYaml allows it.
std::string LoggableYaml(std::string_view text);
// %v of a generic object, as messages quote it: "&{map[apiVersion:v1 kind:ConfigMap ...]}".
std::string FormatObject(const nlohmann::json& obj);

}  // namespace enactor::controllers
