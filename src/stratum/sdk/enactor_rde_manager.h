// This program's own error and event reporting: records in status.enactor, stamped with
// the current local time, each set kept to ten entries.
#pragma once

#include <string>

#include "common/time.h"
#include "stratum/sdk/rde_manager.h"

namespace enactorsdk {

inline constexpr const char* kComponentName = "enactor";
inline constexpr int kRollover = 10;

// Record names this program writes.
inline constexpr const char* kEnactorOperationError = "EnactorOperationError";
inline constexpr const char* kYamlParseError = "YamlParseError";
inline constexpr const char* kPatchObjectError = "PatchObjectError";
inline constexpr const char* kCreateObjectError = "CreateObjectError";
inline constexpr const char* kEnactorOperationEvent = "EnactorOperationEvent";
inline constexpr const char* kPatchSuccessEvent = "PatchSuccessEvent";

// Records this program's errors and events in one RDE. Refers to the session bundle, which
// must outlive the manager (the pass that made both keeps the bundle).
class EnactorRDEManager {
 public:
  // `ctx` is the pass's: its requests end with it (a replica that lost its Lease stops
  // writing at once).
  EnactorRDEManager(const enactor::Context& ctx, const stratumsdk::Client& client, std::string rde_id,
                    stratumsdk::OrgIdLookup lookup, enactor::NowFunc now = enactor::SystemNow);

  // Each call reads and writes the RDE under the context given at construction.
  enactor::Status AddToErrorSet(const std::string& name, const std::string& resource_id,
                                const std::string& resource_name, const std::string& detail) const;
  enactor::Status AddToEventSet(const std::string& name, const std::string& resource_id,
                                const std::string& resource_name, const std::string& detail) const;
  enactor::Status RemoveFromErrorSet(const std::string& name, const std::string& resource_id,
                                     const std::string& resource_name) const;

  // The RDE this manager records into (the resource's rdeId).
  const std::string& RdeId() const { return rde_id_; }

 private:
  stratumsdk::RDEManager Manager() const;
  enactor::Context ctx_;
  const stratumsdk::Client& client_;
  std::string rde_id_;
  stratumsdk::OrgIdLookup lookup_;
  enactor::NowFunc now_;
};

}  // namespace enactorsdk
