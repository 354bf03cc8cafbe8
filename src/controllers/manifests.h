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

// Most bytes of a manifest text (or object rendering) that messages and RDE records quote; the
// rest is cut with the full length noted. Bodies fetched from links are quoted shorter: they may
// be anything a server sends.
inline constexpr size_t kQuoteLimit = 4096;
inline constexpr size_t kLinkQuoteLimit = 256;

// Every object of `yamlText`, in document order. Errors quote the failing document
// (withheld when it may hold a Secret, cut to `quoteLimit` bytes).
Result<std::vector<nlohmann::json>> getObjectsFromYamlString(std::string_view yamlText, const log::Logger& logger,
                                                             size_t quoteLimit = kQuoteLimit);

Status patchObjectsInYamlStr(const Context& ctx, const kube::Client& client,
                             const enactorsdk::EnactorRDEManager& rdeManager, const std::string& yamlText,
                             const std::string& sectionName, const std::string& rdeId, const log::Logger& logger,
                             size_t quoteLimit = kQuoteLimit);

Status createObjectsInYaml(const Context& ctx, const kube::Client& client,
                           const enactorsdk::EnactorRDEManager& rdeManager, const std::string& yamlText,
                           const std::string& sectionName, const std::string& rdeId, const std::string& verb,
                           const std::string& valueType, std::int32_t sequence, const log::Logger& logger,
                           size_t quoteLimit = kQuoteLimit);

Status applyObjectsInCapiYaml(const Context& ctx, const kube::Client& client,
                              const enactorsdk::EnactorRDEManager& rdeManager, const nlohmann::json& spec,
                              const std::string& rdeId, const log::Logger& logger);

Status applyObjectsInYamlSet(const Context& ctx, const kube::Client& client,
                             const enactorsdk::EnactorRDEManager& rdeManager, const nlohmann::json& spec,
                             const std::string& rdeId, const log::Logger& logger);

// The object with the values of every Secret's data and stringData masked: the object itself
// and, in list objects ("List", "SecretList", ...), their items at any depth. Kind "Secret" is
// matched in any case. Other objects come back unchanged.
nlohmann::json RedactSecret(const nlohmann::json& obj);
// A YAML text as it may be quoted in logs and errors: a text that could spell a Secret in any
// style (the word in any case, an escape, a binary scalar) is replaced by a note of its length;
// any other text is cut to `limit` bytes.
std::string QuotableYaml(std::string_view text, size_t limit = kQuoteLimit);
// A YAML text as it may be logged: decoded, whatever its style, and every Secret in it masked
// (the documents are then logged as JSON). A text that does not decode and could spell a
// Secret is replaced by a note of its length.
std::string LoggableYaml(std::string_view text);
// %v of a generic object, as messages quote it: "&{map[apiVersion:v1 kind:ConfigMap ...]}",
// Secrets masked, cut to kQuoteLimit bytes.
std::string FormatObject(const nlohmann::json& obj);

}  // namespace enactor::controllers
