#include "stratum/sdk/rde_manager.h"

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log/leveled.h"
#include "common/time.h"
#include "stratum/restclient/entity_update.h"

namespace stratumsdk {

namespace leveled = enactor::log::leveled;
namespace sw = stratumswaggerclient_37_2;
using enactor::Error;
using nlohmann::json;

namespace {

std::string ErrText(const Error* err) { return err ? err->text() : "<nil>"; }

}  // namespace

// The words that differ between adding an error and adding an event.
struct RDEManager::Kind {
  bool error;
  const char* set_key;  // "errorSet" / "eventSet"
};

bool IsGeneratedClusterId(const std::string& id) { return id.empty() || id.rfind("NO_RDE_", 0) == 0; }

std::string FormatRecordV(const enactor::rde::BackendRecord& r) {
  std::string details = r.AdditionalDetails.is_object() ? enactor::json::GoValue(r.AdditionalDetails) : "map[]";
  return fmt::format("{{{} {} {} {} {}}}", r.Name, enactor::FormatGoTime(r.OccurredAt), r.StratumResourceId,
                     r.StratumResourceName, details);
}

std::string FormatRecordSharp(const enactor::rde::BackendRecord& r, const char* typeName) {
  std::string details = r.AdditionalDetails.is_object() ? enactor::json::GoSharpValue(r.AdditionalDetails)
                                                        : "map[string]interface {}(nil)";
  return fmt::format("{}{{Name:{}, OccurredAt:{}, StratumResourceId:{}, StratumResourceName:{}, AdditionalDetails:{}}}",
                     typeName, enactor::Quote(r.Name), enactor::FormatGoTimeSharp(r.OccurredAt),
                     enactor::Quote(r.StratumResourceId), enactor::Quote(r.StratumResourceName), details);
}

enactor::Result<ComponentStatus> convertMapToComponentStatus(const json& m) {
  auto r = enactor::rde::DecodeComponentStatus(m);
  if (!r.ok()) {
    return Error::WithCause(
        fmt::format("failed to read bytes from componentStatus [{}] to ComponentStatus object: [{}]",
                    enactor::json::GoSharpValue(m), r.error().text()),
        r.error());
  }
  return r;
}

enactor::Result<std::string> RDEManager::TenantContext(const enactor::Context& ctx) const {
  auto orgId = lookup_(ctx, client_.ClusterOrgName);
  if (!orgId.ok()) {
    return Error::WithCause(
        fmt::format("unable to get org for org [{}]: [{}]", client_.ClusterOrgName, orgId.error().text()),
        orgId.error());
  }
  if (orgId->empty()) return Error(fmt::format("obtained nil org for name [{}]", client_.ClusterOrgName));
  return orgId;
}

RDEManager::RDEManager(const Client& client, std::string componentName, std::string componentVersion,
                       std::string clusterId, OrgIdLookup lookup)
    : client_(client),
      componentName_(std::move(componentName)),
      componentVersion_(std::move(componentVersion)),
      clusterId_(std::move(clusterId)),
      lookup_(std::move(lookup)) {}

enactor::Result<json> RDEManager::UpdateSection(const std::string& section, json statusMap, int rollover,
                                                const json& record, const char* setKey,
                                                const char* convertError) const {
  auto it = statusMap.find(section);
  if (it == statusMap.end()) {
    json created = {{"name", componentName_}, {"version", componentVersion_}, {setKey, json::array({record})}};
    leveled::V(3).Infof("created component map [{}] since the component was not found in the status map",
                        enactor::json::GoSharpValue(created));
    statusMap[section] = std::move(created);
    return statusMap;
  }
  if (!it->is_object()) {
    return Error(
        fmt::format("failed to convert the status belonging to component [{}] to map[string]interface {{}}: "
                    "a value of type {} cannot be converted to a map",
                    componentName_, enactor::json::GoTypeName(*it)));
  }
  auto component = convertMapToComponentStatus(*it);
  if (!component.ok()) return Error(fmt::format(fmt::runtime(convertError), section));
  json list = json::array();
  if (std::string_view(setKey) == "errorSet") {
    for (const auto& e : component->ErrorSet) list.push_back(enactor::rde::ToJson(e));
  } else {
    for (const auto& e : component->EventSet) list.push_back(enactor::rde::ToJson(e));
  }
  list.push_back(record);
  if (static_cast<long>(list.size()) > rollover) list.erase(list.begin());
  (*it)[setKey] = std::move(list);
  return statusMap;
}

enactor::Result<json> RDEManager::updateComponentMapWithNewError(const std::string& section, json statusMap,
                                                                 int rollover, const BackendError& record) const {
  return UpdateSection(section, std::move(statusMap), rollover, enactor::rde::ToJson(record), "errorSet",
                       "failed to convert component status map [{}] to Component object");
}

enactor::Result<json> RDEManager::updateComponentMapWithNewEvent(const std::string& section, json statusMap,
                                                                 int rollover, const BackendEvent& record) const {
  return UpdateSection(section, std::move(statusMap), rollover, enactor::rde::ToJson(record), "eventSet",
                       "failed to convert component status [{}] map to Component object");
}

enactor::Status RDEManager::Add(const enactor::Context& ctx, const Kind& k, const std::string& section, int rollover,
                                const enactor::rde::BackendRecord& record, const std::string& recordV,
                                const std::string& recordSharp) const {
  const char* noun = k.error ? "error" : "event";
  const char* newNoun = k.error ? "newError" : "newEvent";
  // The event messages quote the record in its source-like form where the error ones use %v.
  const std::string& quoted = k.error ? recordV : recordSharp;
  if (IsGeneratedClusterId(clusterId_)) {
    leveled::V(3).Infof("ClusterID [{}] is empty or generated, hence cannot add {}s [{}] to RDE", clusterId_, noun,
                        quoted);
    return enactor::OkStatus();
  }
  auto orgId = TenantContext(ctx);
  if (!orgId.ok()) return orgId.error();
  sw::EntityUpdate rules;
  rules.attempts = kRecordWriteAttempts;
  rules.writer = k.error ? "errorset" : "eventset";
  rules.read_failed = [&](const enactor::Result<sw::FetchedEntity>& got) {
    if (const auto* answer = sw::ResponseOf(got); answer && answer->status != 200) {
      return Error(fmt::format(
          "failed to get RDE [{}] when adding {} to the {} of [{}] ; expected http response [{}], obtained [{}]: "
          "resp: [{}]: [{}]",
          clusterId_, noun, k.set_key, section, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(got))),
          ErrText(sw::ErrorOf(got))));
    }
    return Error::WithCause(fmt::format("error retrieving the RDE [{}]: [{}], while adding to {}", clusterId_,
                                        got.error().text(), k.set_key),
                            got.error());
  };
  rules.edit = [&](sw::DefinedEntity& entity) -> enactor::Result<sw::EntityEdit> {
    if (!enactor::rde::IsTrellisEntityType(entity.EntityType)) {
      return enactor::rde::ToError(enactor::rde::NonTrellisEntityError{entity.EntityType});
    }
    json& doc = entity.Entity;
    auto status = doc.is_object() ? doc.find("status") : doc.end();
    if (!doc.is_object() || status == doc.end()) {
      return Error(fmt::format("missing RDE status section in [{}], while adding {} [{}] to the {}", clusterId_, noun,
                               recordV, k.set_key));
    }
    if (!status->is_object()) {
      return Error(fmt::format(
          "failed to convert RDE status [{}] to map[string]interface {{}}: a value of type {} cannot be converted "
          "to a map, while adding {} [{}] to the {}{}",
          componentName_, enactor::json::GoTypeName(*status), noun, k.error ? recordV : recordSharp, k.set_key,
          k.error ? "" : " "));
    }
    auto edited = k.error ? UpdateSection(section, *status, rollover, enactor::rde::ToJson(record), "errorSet",
                                          "failed to convert component status map [{}] to Component object")
                          : UpdateSection(section, *status, rollover, enactor::rde::ToJson(record), "eventSet",
                                          "failed to convert component status [{}] map to Component object");
    if (!edited.ok()) {
      return Error::WithCause(
          k.error ? fmt::format("error occurred when updating error set of [{}] status in RDE [{}]: [{}]", section,
                                clusterId_, edited.error().text())
                  : fmt::format("error occurred while updating event set of [{}] in RDE [{}]: [{}]", section,
                                clusterId_, edited.error().text()),
          edited.error());
    }
    *status = std::move(*edited);
    return sw::EntityEdit::kWrite;
  };
  rules.retrying = [&](const enactor::Result<sw::UpdatedEntity>&, const sw::FetchedEntity& read, int attempt) {
    leveled::V(4).Infof("etag mismatch [{}] while adding {} [{}] in RDE [{}]. Retry attempts remaining: [{}]",
                        read.etag, newNoun, record.Name, clusterId_, kRecordWriteAttempts + 1 - attempt);
  };
  rules.write_failed = [&](const enactor::Result<sw::UpdatedEntity>& write) {
    const auto* answer = sw::ResponseOf(write);
    if (!answer) {
      return Error::WithCause(fmt::format("error while updating the RDE [{}]: [{}]", clusterId_, write.error().text()),
                              write.error());
    }
    return Error(fmt::format(
        "failed to add {} [{}] in componentSectionName [{}] of RDE [{}]; expected http response [{}], obtained [{}]: "
        "resp: [{}]: [{}]",
        newNoun, quoted, section, clusterId_, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(write))),
        ErrText(sw::ErrorOf(write))));
  };
  // Every attempt met a stale tag: the record was not written. Say so rather than report success.
  rules.exhausted = [&] {
    return Error(
        fmt::format("failed to add {} [{}] in componentSectionName [{}] of RDE [{}] after {} attempts: the "
                    "entity tag was stale every time",
                    newNoun, record.Name, section, clusterId_, kRecordWriteAttempts));
  };
  auto done = sw::UpdateEntityWithRetry(ctx, client_.APIClient->DefinedEntityApi, clusterId_, *orgId, rules);
  if (!done.ok()) return done.error();
  leveled::V(3).Infof("successfully added {} [{}] in componentSectionName [{}] of RDE [{}]", newNoun, recordV, section,
                      clusterId_);
  return enactor::OkStatus();
}

enactor::Status RDEManager::AddToErrorSet(const enactor::Context& ctx, const std::string& section, int rollover,
                                          const BackendError& record) const {
  return Add(ctx, Kind{true, "errorSet"}, section, rollover, record, FormatRecordV(record),
             FormatRecordSharp(record, "stratumsdk.BackendError"));
}

enactor::Status RDEManager::AddToEventSet(const enactor::Context& ctx, const std::string& section, int rollover,
                                          const BackendEvent& record) const {
  return Add(ctx, Kind{false, "eventSet"}, section, rollover, record, FormatRecordV(record),
             FormatRecordSharp(record, "stratumsdk.BackendEvent"));
}

enactor::Result<std::pair<json, bool>> RDEManager::removeErrorsfromComponentMap(const std::string& section,
                                                                                json statusMap,
                                                                                const std::string& errorName,
                                                                                const std::string& resourceId,
                                                                                const std::string& resourceName) const {
  auto it = statusMap.find(section);
  if (it == statusMap.end()) {
    leveled::V(3).Infof("missing component [{}] from the rde status, hence skipping removing errors", section);
    return std::make_pair(std::move(statusMap), false);
  }
  if (!it->is_object()) {
    return Error(
        fmt::format("failed to convert the status belonging to component [{}] to map[string]interface {{}}: "
                    "a value of type {} cannot be converted to a map, while removing error [{}]",
                    componentName_, enactor::json::GoTypeName(*it), errorName));
  }
  auto component = convertMapToComponentStatus(*it);
  if (!component.ok()) return Error("failed to convert component status map to Component object");
  json kept = json::array();
  bool removed = false;
  for (const auto& e : component->ErrorSet) {
    bool match =
        e.Name == errorName &&
        ((resourceId.empty() && resourceName.empty()) || (!resourceId.empty() && e.StratumResourceId == resourceId) ||
         (resourceId.empty() && !resourceName.empty() && e.StratumResourceName == resourceName));
    if (match) {
      removed = true;
    } else {
      kept.push_back(enactor::rde::ToJson(e));
    }
  }
  (*it)["errorSet"] = std::move(kept);
  return std::make_pair(std::move(statusMap), removed);
}

enactor::Status RDEManager::RemoveErrorByNameOrIdFromErrorSet(const enactor::Context& ctx, const std::string& section,
                                                              const std::string& errorName,
                                                              const std::string& resourceId,
                                                              const std::string& resourceName) const {
  if (IsGeneratedClusterId(clusterId_)) {
    leveled::V(3).Infof("ClusterID [{}] is empty or generated, hence cannot remove any errors of name [{}] from RDE",
                        clusterId_, errorName);
    return enactor::OkStatus();
  }
  if (errorName.empty()) {
    return Error(fmt::format("errorName cannot be empty, while removing error from the errorSet of [{}]", clusterId_));
  }
  auto orgId = TenantContext(ctx);
  if (!orgId.ok()) return orgId.error();
  sw::EntityUpdate rules;
  rules.attempts = kRecordWriteAttempts;
  rules.writer = "errorset";
  rules.read_failed = [&](const enactor::Result<sw::FetchedEntity>& got) {
    if (const auto* answer = sw::ResponseOf(got); answer && answer->status != 200) {
      return Error(fmt::format(
          "failed to get RDE [{}] when removing error from the errorSet of [{}] ; expected http response [{}], "
          "obtained [{}]: resp: [{}]: [{}]",
          clusterId_, section, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(got))),
          ErrText(sw::ErrorOf(got))));
    }
    return Error::WithCause(fmt::format("error retrieving the RDE [{}]: [{}], while removing error [{}] from errorSet",
                                        clusterId_, got.error().text(), errorName),
                            got.error());
  };
  rules.edit = [&](sw::DefinedEntity& entity) -> enactor::Result<sw::EntityEdit> {
    if (!enactor::rde::IsTrellisEntityType(entity.EntityType)) {
      return enactor::rde::ToError(enactor::rde::NonTrellisEntityError{entity.EntityType});
    }
    json& doc = entity.Entity;
    auto status = doc.is_object() ? doc.find("status") : doc.end();
    if (!doc.is_object() || status == doc.end()) {
      return Error(fmt::format("missing RDE status section in [{}], while removing error [{}] from the errorSet",
                               clusterId_, errorName));
    }
    if (!status->is_object()) {
      return Error(fmt::format(
          "failed to convert RDE status [{}] to map[string]interface {{}}: a value of type {} cannot be converted "
          "to a map, while removing error [{}] from the errorSet",
          componentName_, enactor::json::GoTypeName(*status), errorName));
    }
    auto edited = removeErrorsfromComponentMap(section, *status, errorName, resourceId, resourceName);
    if (!edited.ok()) {
      return Error::WithCause(fmt::format("error occurred when removing error [{}] from the error set of [{}] status "
                                          "in RDE [{}]: [{}]",
                                          errorName, section, clusterId_, edited.error().text()),
                              edited.error());
    }
    if (!edited->second) {
      leveled::V(3).Infof("No matching errors found and removed from the existing error set of [{}] of RDE [{}]",
                          section, clusterId_);
      return sw::EntityEdit::kNothingToWrite;
    }
    *status = std::move(edited->first);
    return sw::EntityEdit::kWrite;
  };
  rules.retrying = [&](const enactor::Result<sw::UpdatedEntity>&, const sw::FetchedEntity&, int attempt) {
    leveled::V(4).Infof("etag while removing error(s) of name [{}] in RDE [{}]. Retry attempts remaining: [{}]",
                        errorName, clusterId_, kRecordWriteAttempts + 1 - attempt);
  };
  rules.write_failed = [&](const enactor::Result<sw::UpdatedEntity>& write) {
    const auto* answer = sw::ResponseOf(write);
    if (!answer) {
      return Error::WithCause(fmt::format("error while updating the RDE [{}]: [{}]", clusterId_, write.error().text()),
                              write.error());
    }
    return Error(fmt::format(
        "failed to remove errors [{}] in componentSectionName [{}] of RDE [{}]; expected http response [{}], obtained "
        "[{}]: resp: [{}]: [{}]",
        errorName, section, clusterId_, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(write))),
        ErrText(sw::ErrorOf(write))));
  };
  rules.exhausted = [&] {
    return Error(
        fmt::format("failed to remove errors [{}] in componentSectionName [{}] of RDE [{}] after {} attempts: "
                    "the entity tag was stale every time",
                    errorName, section, clusterId_, kRecordWriteAttempts));
  };
  auto done = sw::UpdateEntityWithRetry(ctx, client_.APIClient->DefinedEntityApi, clusterId_, *orgId, rules);
  if (!done.ok()) return done.error();
  if (done->written) {
    leveled::V(3).Infof("successfully removed errors of type [{}] in componentSectionName [{}] of RDE [{}]", errorName,
                        section, clusterId_);
  }
  return enactor::OkStatus();
}

}  // namespace stratumsdk
