/*
 * Builds timestamped error and event records and hands them to an RDEManager that writes them into
 * one RDE. The add calls redact the detail text, stamp the record through Make and store it under
 * kComponentName, which serves as component name and section alike. Each call makes a fresh
 * manager from the stored members, so no entity state is carried from one call to the next.
 */
#include "stratum/sdk/enactor_rde_manager.h"

#include "common/redact.h"
#include "common/release.h"

namespace enactorsdk {

EnactorRDEManager::EnactorRDEManager(const enactor::Context& ctx, const stratumsdk::Client& client, std::string rde_id,
                                     stratumsdk::OrgIdLookup lookup, enactor::NowFunc now)
    : ctx_(ctx), client_(client), rde_id_(std::move(rde_id)), lookup_(std::move(lookup)), now_(now) {}

stratumsdk::RDEManager EnactorRDEManager::Manager() const {
  return stratumsdk::RDEManager(client_, kComponentName, release::Version, rde_id_, lookup_);
}

namespace {

template <class Record>
Record Make(const std::string& name, const std::string& id, const std::string& res_name, const std::string& detail,
            const char* key, enactor::TimePoint at) {
  Record r;
  r.Name = name;
  r.OccurredAt = at;
  r.StratumResourceId = id;
  r.StratumResourceName = res_name;
  // AdditionalDetails keeps its default for an empty detail. Otherwise it becomes an object with
  // one member: key "error" and detail "timeout" give {"error":"timeout"}.
  if (!detail.empty()) r.AdditionalDetails = nlohmann::json{{key, detail}};
  return r;
}

}  // namespace

enactor::Status EnactorRDEManager::AddToErrorSet(const std::string& name, const std::string& resource_id,
                                                 const std::string& resource_name, const std::string& detail) const {
  // Details quote URLs (links, the site): their user info never reaches the entity.
  auto record = Make<stratumsdk::BackendError>(name, resource_id, resource_name, enactor::RedactUrlCredentials(detail),
                                               "error", now_());
  return Manager().AddToErrorSet(ctx_, kComponentName, kRollover, record);
}

enactor::Status EnactorRDEManager::AddToEventSet(const std::string& name, const std::string& resource_id,
                                                 const std::string& resource_name, const std::string& detail) const {
  auto record = Make<stratumsdk::BackendEvent>(name, resource_id, resource_name, enactor::RedactUrlCredentials(detail),
                                               "event", now_());
  return Manager().AddToEventSet(ctx_, kComponentName, kRollover, record);
}

enactor::Status EnactorRDEManager::RemoveFromErrorSet(const std::string& name, const std::string& resource_id,
                                                      const std::string& resource_name) const {
  // With resource_id and resource_name both empty, the name alone decides and every error of that
  // name goes. Once an id is given, resource_name plays no part in the match.
  return Manager().RemoveErrorByNameOrIdFromErrorSet(ctx_, kComponentName, name, resource_id, resource_name);
}

}  // namespace enactorsdk
