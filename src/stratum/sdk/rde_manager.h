// Editing a component's error and event sets in an RDE's status: read the entity with its
// tag, edit the component's section, write it back with If-Match, start over on a stale tag.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "rde/types.h"
#include "stratum/sdk/session.h"

namespace stratumsdk {

using BackendError = enactor::rde::BackendError;
using BackendEvent = enactor::rde::BackendEvent;
using ComponentStatus = enactor::rde::ComponentStatus;

// The organisation's identifier for the tenant context, looked up by name.
using OrgIdLookup = std::function<enactor::Result<std::string>(const enactor::Context&, const std::string& orgName)>;

inline constexpr int kRecordWriteAttempts = 9;

// Adds and removes the error and event records of one component in one RDE. Refers to the
// session bundle, which must outlive the manager.
class RDEManager {
 public:
  RDEManager(const Client& client, std::string componentName, std::string componentVersion, std::string clusterId,
             OrgIdLookup lookup);

  enactor::Status AddToErrorSet(const enactor::Context& ctx, const std::string& componentSectionName, int rollover,
                                const BackendError& record) const;
  enactor::Status AddToEventSet(const enactor::Context& ctx, const std::string& componentSectionName, int rollover,
                                const BackendEvent& record) const;
  enactor::Status RemoveErrorByNameOrIdFromErrorSet(const enactor::Context& ctx,
                                                    const std::string& componentSectionName,
                                                    const std::string& errorName, const std::string& resourceId,
                                                    const std::string& resourceName) const;

  // Section editors; they send nothing.
  enactor::Result<nlohmann::json> updateComponentMapWithNewError(const std::string& componentSectionName,
                                                                 nlohmann::json statusMap, int rollover,
                                                                 const BackendError& record) const;
  enactor::Result<nlohmann::json> updateComponentMapWithNewEvent(const std::string& componentSectionName,
                                                                 nlohmann::json statusMap, int rollover,
                                                                 const BackendEvent& record) const;
  // The edited status map and whether anything was removed.
  enactor::Result<std::pair<nlohmann::json, bool>> removeErrorsfromComponentMap(const std::string& componentSectionName,
                                                                                nlohmann::json statusMap,
                                                                                const std::string& errorName,
                                                                                const std::string& resourceId,
                                                                                const std::string& resourceName) const;

 private:
  struct Kind;
  // The organisation's identifier, looked up once per call.
  enactor::Result<std::string> TenantContext(const enactor::Context& ctx) const;
  enactor::Status Add(const enactor::Context& ctx, const Kind& kind, const std::string& section, int rollover,
                      const enactor::rde::BackendRecord& record, const std::string& recordV,
                      const std::string& recordSharp) const;
  enactor::Result<nlohmann::json> UpdateSection(const std::string& section, nlohmann::json statusMap, int rollover,
                                                const nlohmann::json& record, const char* setKey,
                                                const char* convertError) const;

  const Client& client_;
  std::string componentName_;
  std::string componentVersion_;
  std::string clusterId_;
  OrgIdLookup lookup_;
};

// Decodes a generic map into a ComponentStatus by a JSON round trip.
enactor::Result<ComponentStatus> convertMapToComponentStatus(const nlohmann::json& m);

// True for an ID that stands for a cluster without an RDE ("" or "NO_RDE_...").
bool IsGeneratedClusterId(const std::string& id);

// %v and %#v of error and event records, as the messages quote them.
std::string FormatRecordV(const enactor::rde::BackendRecord& r);
std::string FormatRecordSharp(const enactor::rde::BackendRecord& r, const char* typeName);

}  // namespace stratumsdk
