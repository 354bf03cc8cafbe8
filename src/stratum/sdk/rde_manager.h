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
using OrgIdLookup = std::function<enactor::Result<std::string>(const enactor::Context&, const std::string& org_name)>;

inline constexpr int kRecordWriteAttempts = 9;

// Adds and removes the error and event records of one component in one RDE. Refers to the
// session bundle, which must outlive the manager.
class RDEManager {
 public:
  RDEManager(const Client& client, std::string component_name, std::string component_version, std::string cluster_id,
             OrgIdLookup lookup);

  enactor::Status AddToErrorSet(const enactor::Context& ctx, const std::string& section, int rollover,
                                const BackendError& record) const;
  enactor::Status AddToEventSet(const enactor::Context& ctx, const std::string& section, int rollover,
                                const BackendEvent& record) const;
  enactor::Status RemoveErrorByNameOrIdFromErrorSet(const enactor::Context& ctx, const std::string& section,
                                                    const std::string& error_name, const std::string& resource_id,
                                                    const std::string& resource_name) const;

  // Section editors; they send nothing.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<nlohmann::json> updateComponentMapWithNewError(const std::string& section, nlohmann::json status_map,
                                                                 int rollover, const BackendError& record) const;
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<nlohmann::json> updateComponentMapWithNewEvent(const std::string& section, nlohmann::json status_map,
                                                                 int rollover, const BackendEvent& record) const;
  // The edited status map and whether anything was removed.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<std::pair<nlohmann::json, bool>> removeErrorsfromComponentMap(const std::string& section,
                                                                                nlohmann::json status_map,
                                                                                const std::string& error_name,
                                                                                const std::string& resource_id,
                                                                                const std::string& resource_name) const;

 private:
  struct Kind;
  // The organisation's identifier, looked up once per call.
  enactor::Result<std::string> TenantContext(const enactor::Context& ctx) const;
  enactor::Status Add(const enactor::Context& ctx, const Kind& kind, const std::string& section, int rollover,
                      const enactor::rde::BackendRecord& record, const std::string& record_v,
                      const std::string& record_sharp) const;
  enactor::Result<nlohmann::json> UpdateSection(const std::string& section, nlohmann::json status_map, int rollover,
                                                const nlohmann::json& record, const char* set_key,
                                                const char* convert_error) const;

  // The error set of `section` in the read entity, decoded once per entity version; null
  // when it cannot be read (what the edit then says).
  const std::vector<enactor::rde::BackendError>* ReadableErrorSet(const stratumswaggerclient_37_2::SharedEntity& read,
                                                                  const std::string& section) const;

  const Client& client_;
  std::string component_name_;
  std::string component_version_;
  std::string cluster_id_;
  OrgIdLookup lookup_;
  // The last error set ReadableErrorSet decoded, by the entity's tag, the section and the id.
  struct CheckedErrorSet {
    std::string etag, section, id;
    bool readable = false;
    std::vector<enactor::rde::BackendError> errors;
  };
  mutable CheckedErrorSet checked_;
};

// Decodes a generic map into a ComponentStatus by a JSON round trip.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enactor::Result<ComponentStatus> convertMapToComponentStatus(const nlohmann::json& m);

// True for an ID that stands for a cluster without an RDE ("" or "NO_RDE_...").
bool IsGeneratedClusterId(const std::string& id);

// %v and %#v of error and event records, as the messages quote them.
std::string FormatRecordV(const enactor::rde::BackendRecord& r);
std::string FormatRecordSharp(const enactor::rde::BackendRecord& r, const char* type_name);

}  // namespace stratumsdk
