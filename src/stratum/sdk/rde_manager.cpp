/*
 * Adds and removes error and event records in one section of an RDE's status. Add and
 * RemoveErrorByNameOrIdFromErrorSet share a shape: skip generated ids, look up the org, fill an
 * EntityUpdate with callbacks, then let UpdateEntityWithRetry run the read, edit and write. The
 * callbacks hold what is particular to the operation, namely the change to the JSON and the
 * wording of each failure. The changes themselves are made by UpdateSection and
 * removeErrorsfromComponentMap, which work on a copy of the status map, so a failed edit leaves
 * the entity's status as it was read.
 */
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

// ErrorOf yields a pointer that may be null, and the messages still need a text for it.
std::string ErrText(const Error* err) { return err ? err->text() : "<nil>"; }

}  // namespace

// The words that differ between adding an error and adding an event.
struct RDEManager::Kind {
  bool error;
  const char* set_key;  // "errorSet" / "eventSet"
};

// Tests for a prefix, not a substring: "NO_RDE_abc" counts as generated, "abc_NO_RDE_" does not.
// An empty id counts too, so callers need no separate check for it.
bool IsGeneratedClusterId(const std::string& id) { return id.empty() || id.rfind("NO_RDE_", 0) == 0; }

// Gives the values alone in field order, without field names. Doubled braces in the format stand
// for literal ones, so a record without details reads {name time id resource map[]}.
std::string FormatRecordV(const enactor::rde::BackendRecord& r) {
  std::string details = r.AdditionalDetails.is_object() ? enactor::json::GoValue(r.AdditionalDetails) : "map[]";
  return fmt::format("{{{} {} {} {} {}}}", r.Name, enactor::FormatGoTime(r.OccurredAt), r.StratumResourceId,
                     r.StratumResourceName, details);
}

// The labelled counterpart of FormatRecordV, with strings quoted. The type name is passed in
// because a BackendRecord does not tell whether it is an error or an event.
std::string FormatRecordSharp(const enactor::rde::BackendRecord& r, const char* type_name) {
  std::string details = r.AdditionalDetails.is_object() ? enactor::json::GoSharpValue(r.AdditionalDetails)
                                                        : "map[string]interface {}(nil)";
  return fmt::format("{}{{Name:{}, OccurredAt:{}, StratumResourceId:{}, StratumResourceName:{}, AdditionalDetails:{}}}",
                     type_name, enactor::Quote(r.Name), enactor::FormatGoTimeSharp(r.OccurredAt),
                     enactor::Quote(r.StratumResourceId), enactor::Quote(r.StratumResourceName), details);
}

// The message built here carries the whole map, but UpdateSection and removeErrorsfromComponentMap
// both replace it with a shorter one of their own.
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

// Resolves the client's org name to an id on each call. An empty id from a lookup that succeeded
// is turned into an error, so a caller that gets a value can pass it on without checking it again.
enactor::Result<std::string> RDEManager::TenantContext(const enactor::Context& ctx) const {
  auto org_id = lookup_(ctx, client_.ClusterOrgName);
  if (!org_id.ok()) {
    return Error::WithCause(
        fmt::format("unable to get org for org [{}]: [{}]", client_.ClusterOrgName, org_id.error().text()),
        org_id.error());
  }
  if (org_id->empty()) return Error(fmt::format("obtained nil org for name [{}]", client_.ClusterOrgName));
  return org_id;
}

RDEManager::RDEManager(const Client& client, std::string component_name, std::string component_version,
                       std::string cluster_id, OrgIdLookup lookup)
    : client_(client),
      component_name_(std::move(component_name)),
      component_version_(std::move(component_version)),
      cluster_id_(std::move(cluster_id)),
      lookup_(std::move(lookup)) {}

// Takes status_map by value and returns the changed copy. An existing section has only the set
// named by set_key replaced; its name, version and other set stay as they were. convert_error must
// be a format string with one placeholder, filled with the section.
enactor::Result<json> RDEManager::UpdateSection(const std::string& section, json status_map, int rollover,
                                                const json& record, const char* set_key,
                                                const char* convert_error) const {
  auto it = status_map.find(section);
  // The first record of a component creates its section. The name and version come from this
  // manager, while the map key is the section argument, and the two may differ.
  if (it == status_map.end()) {
    json created = {{"name", component_name_}, {"version", component_version_}, {set_key, json::array({record})}};
    // Logged before the move below, which would leave nothing to print.
    leveled::V(3).Infof("created component map [{}] since the component was not found in the status map",
                        enactor::json::GoSharpValue(created));
    status_map[section] = std::move(created);
    return status_map;
  }
  // A section that holds a string, array or null is reported rather than overwritten, so foreign
  // data under that key survives.
  if (!it->is_object()) {
    return Error(
        fmt::format("failed to convert the status belonging to component [{}] to map[string]interface {{}}: "
                    "a value of type {} cannot be converted to a map",
                    component_name_, enactor::json::GoTypeName(*it)));
  }
  auto component = convertMapToComponentStatus(*it);
  if (!component.ok()) return Error(fmt::format(fmt::runtime(convert_error), section));
  json list = json::array();
  // Wrapping set_key in a string_view compares the characters; a plain == between two char
  // pointers would compare addresses.
  if (std::string_view(set_key) == "errorSet") {
    for (const auto& e : component->ErrorSet) list.push_back(enactor::rde::ToJson(e));
  } else {
    for (const auto& e : component->EventSet) list.push_back(enactor::rde::ToJson(e));
  }
  list.push_back(record);
  // New records go to the back, so the front is the oldest. With a rollover of 10, a set of 10
  // grows to 11 and loses its first entry; a set of 9 grows to 10 and loses none. The cast keeps
  // the comparison signed. With a rollover of 0, a section whose set is empty would lose the
  // record just added.
  if (static_cast<long>(list.size()) > rollover) list.erase(list.begin());
  (*it)[set_key] = std::move(list);
  return status_map;
}

// Works purely on the map, with no request made. Add calls UpdateSection directly with the same
// key and message, so a change to either here has to be repeated there.
enactor::Result<json> RDEManager::updateComponentMapWithNewError(const std::string& section, json status_map,
                                                                 int rollover, const BackendError& record) const {
  return UpdateSection(section, std::move(status_map), rollover, enactor::rde::ToJson(record), "errorSet",
                       "failed to convert component status map [{}] to Component object");
}

enactor::Result<json> RDEManager::updateComponentMapWithNewEvent(const std::string& section, json status_map,
                                                                 int rollover, const BackendEvent& record) const {
  return UpdateSection(section, std::move(status_map), rollover, enactor::rde::ToJson(record), "eventSet",
                       "failed to convert component status [{}] map to Component object");
}

// The shared path of AddToErrorSet and AddToEventSet. record_v and record_sharp are two renderings
// of the same record, used only in messages; what gets stored is record itself. Kind selects the
// set, the writer name and the wording.
enactor::Status RDEManager::Add(const enactor::Context& ctx, const Kind& k, const std::string& section, int rollover,
                                const enactor::rde::BackendRecord& record, const std::string& record_v,
                                const std::string& record_sharp) const {
  const char* noun = k.error ? "error" : "event";
  const char* new_noun = k.error ? "newError" : "newEvent";
  // The event messages quote the record in its source-like form where the error ones use %v.
  const std::string& quoted = k.error ? record_v : record_sharp;
  // Comes before the org lookup, so an id without a real RDE behind it costs no request. The
  // result is OK, which means success does not prove that a record was stored.
  if (IsGeneratedClusterId(cluster_id_)) {
    leveled::V(3).Infof("ClusterID [{}] is empty or generated, hence cannot add {}s [{}] to RDE", cluster_id_, noun,
                        quoted);
    return enactor::OkStatus();
  }
  auto org_id = TenantContext(ctx);
  if (!org_id.ok()) return org_id.error();
  // The callbacks capture parameters and locals by reference, so rules must not be kept or used
  // after this function returns.
  sw::EntityUpdate rules;
  rules.attempts = kRecordWriteAttempts;
  rules.writer = k.error ? "errorset" : "eventset";
  // The path is a JSON pointer, where "/" separates the steps, so the section name passes through
  // PointerToken before being joined. Section "enactor" gives /status/enactor. This is the one
  // part of the entity that the edit below changes.
  rules.own_sections = {"/status/" + sw::PointerToken(section)};
  rules.unanswered = [&](bool stored, int) {
    leveled::V(4).Infof("no answer came to the write adding {} [{}] in RDE [{}]; the entity read again {}", new_noun,
                        record.Name, cluster_id_, stored ? "holds it" : "does not hold it: writing again");
  };
  // Separates two kinds of failure. An answer with a status other than 200 is described by status
  // and body; with no answer, or a 200 that still ended in an error, the underlying error is
  // wrapped and kept as the cause.
  rules.read_failed = [&](const enactor::Result<sw::FetchedEntity>& got) {
    if (const auto* answer = sw::ResponseOf(got); answer && answer->status != 200) {
      return Error(fmt::format(
          "failed to get RDE [{}] when adding {} to the {} of [{}] ; expected http response [{}], obtained [{}]: "
          "resp: [{}]: [{}]",
          cluster_id_, noun, k.set_key, section, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(got))),
          ErrText(sw::ErrorOf(got))));
    }
    return Error::WithCause(fmt::format("error retrieving the RDE [{}]: [{}], while adding to {}", cluster_id_,
                                        got.error().text(), k.set_key),
                            got.error());
  };
  // Works on the entity it is handed and keeps nothing between runs, so it can be applied afresh
  // to a newer read. That matters after a stale tag: reusing an earlier result would undo what
  // another writer stored meanwhile. The return type is spelled out because the branches return
  // both errors and EntityEdit values.
  rules.edit = [&](sw::DefinedEntity& entity) -> enactor::Result<sw::EntityEdit> {
    // Checked first, so the status of an entity of another type is neither interpreted nor
    // changed.
    if (!enactor::rde::IsTrellisEntityType(entity.EntityType)) {
      return enactor::rde::ToError(enactor::rde::NonTrellisEntityError{entity.EntityType});
    }
    // A reference, not a copy: status points into this document, and the assignment at the end of
    // the callback changes the entity itself.
    json& doc = entity.Entity;
    auto status = doc.is_object() ? doc.find("status") : doc.end();
    // A document that is no object and one without "status" end in the same error. The section can
    // be created on demand, but the status around it has to exist already.
    if (!doc.is_object() || status == doc.end()) {
      return Error(fmt::format("missing RDE status section in [{}], while adding {} [{}] to the {}", cluster_id_, noun,
                               record_v, k.set_key));
    }
    if (!status->is_object()) {
      return Error(fmt::format(
          "failed to convert RDE status [{}] to map[string]interface {{}}: a value of type {} cannot be converted "
          "to a map, while adding {} [{}] to the {}{}",
          component_name_, enactor::json::GoTypeName(*status), noun, k.error ? record_v : record_sharp, k.set_key,
          k.error ? "" : " "));
    }
    // The status is passed as a copy and assigned back only after the edit has succeeded. The
    // record is turned into JSON again on each run.
    auto edited = k.error ? UpdateSection(section, *status, rollover, enactor::rde::ToJson(record), "errorSet",
                                          "failed to convert component status map [{}] to Component object")
                          : UpdateSection(section, *status, rollover, enactor::rde::ToJson(record), "eventSet",
                                          "failed to convert component status [{}] map to Component object");
    if (!edited.ok()) {
      return Error::WithCause(
          k.error ? fmt::format("error occurred when updating error set of [{}] status in RDE [{}]: [{}]", section,
                                cluster_id_, edited.error().text())
                  : fmt::format("error occurred while updating event set of [{}] in RDE [{}]: [{}]", section,
                                cluster_id_, edited.error().text()),
          edited.error());
    }
    *status = std::move(*edited);
    return sw::EntityEdit::kWrite;
  };
  rules.retrying = [&](const enactor::Result<sw::UpdatedEntity>&, const sw::FetchedEntity& read, int attempt) {
    leveled::V(4).Infof("etag mismatch [{}] while adding {} [{}] in RDE [{}]. Retry attempts remaining: [{}]",
                        read.etag, new_noun, record.Name, cluster_id_, kRecordWriteAttempts + 1 - attempt);
  };
  // The missing answer has to be handled first, because the second message reads the status
  // through the pointer. Only the first form keeps the original error as its cause.
  rules.write_failed = [&](const enactor::Result<sw::UpdatedEntity>& write) {
    const auto* answer = sw::ResponseOf(write);
    if (!answer) {
      return Error::WithCause(fmt::format("error while updating the RDE [{}]: [{}]", cluster_id_, write.error().text()),
                              write.error());
    }
    return Error(fmt::format(
        "failed to add {} [{}] in componentSectionName [{}] of RDE [{}]; expected http response [{}], obtained [{}]: "
        "resp: [{}]: [{}]",
        new_noun, quoted, section, cluster_id_, 200, answer->status,
        enactor::Quote(sw::SwaggerBody(sw::ErrorOf(write))), ErrText(sw::ErrorOf(write))));
  };
  // Every attempt met a stale tag: the record was not written. Say so rather than report success.
  rules.exhausted = [&] {
    // Names the record only, whereas the write failure above quotes it in full.
    return Error(
        fmt::format("failed to add {} [{}] in componentSectionName [{}] of RDE [{}] after {} attempts: the "
                    "entity tag was stale every time",
                    new_noun, record.Name, section, cluster_id_, kRecordWriteAttempts));
  };
  // The org id was checked above, so it can be dereferenced here. An error is passed on as it is,
  // since the callbacks already put the RDE and section into theirs.
  auto done = sw::UpdateEntityWithRetry(ctx, client_.APIClient->DefinedEntityApi, cluster_id_, *org_id, rules);
  if (!done.ok()) return done.error();
  leveled::V(3).Infof("successfully added {} [{}] in componentSectionName [{}] of RDE [{}]", new_noun, record_v,
                      section, cluster_id_);
  return enactor::OkStatus();
}

// Both renderings are made up front, even when the id turns out to be generated and nothing is
// written. The type name is supplied here because Add sees only the common BackendRecord.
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

// Returns the map together with a flag telling whether any error was removed. The caller relies on
// the flag to decide whether a write is needed, so it must be true only if the set really lost an
// entry.
enactor::Result<std::pair<json, bool>> RDEManager::removeErrorsfromComponentMap(
    const std::string& section, json status_map, const std::string& error_name, const std::string& resource_id,
    const std::string& resource_name) const {
  auto it = status_map.find(section);
  // Nothing to remove is not a failure: the map goes back unchanged with the flag false.
  if (it == status_map.end()) {
    leveled::V(3).Infof("missing component [{}] from the rde status, hence skipping removing errors", section);
    return std::make_pair(std::move(status_map), false);
  }
  if (!it->is_object()) {
    return Error(
        fmt::format("failed to convert the status belonging to component [{}] to map[string]interface {{}}: "
                    "a value of type {} cannot be converted to a map, while removing error [{}]",
                    component_name_, enactor::json::GoTypeName(*it), error_name));
  }
  auto component = convertMapToComponentStatus(*it);
  if (!component.ok()) return Error("failed to convert component status map to Component object");
  json kept = json::array();
  bool removed = false;
  for (const auto& e : component->ErrorSet) {
    // The error name must match in every case. Then an id, if given, decides alone; the resource
    // name counts only without an id; with neither, the name is enough. For id "A" and resource
    // name "n", a record with id "B" and name "n" stays, although a call without the id would
    // remove it.
    bool match = e.Name == error_name &&
                 ((resource_id.empty() && resource_name.empty()) ||
                  (!resource_id.empty() && e.StratumResourceId == resource_id) ||
                  (resource_id.empty() && !resource_name.empty() && e.StratumResourceName == resource_name));
    if (match) {
      removed = true;
    } else {
      // Entries that do not match keep their order, so the front of the set is still the oldest
      // when a later add trims it.
      kept.push_back(enactor::rde::ToJson(e));
    }
  }
  (*it)["errorSet"] = std::move(kept);
  // The set has been rebuilt even if no entry matched, so the map alone does not show whether
  // something was removed.
  return std::make_pair(std::move(status_map), removed);
}

// Removes all matching errors in one write, not just the first. Despite the similar flow, it
// differs from Add in that finding nothing to change is a normal outcome that ends without a
// write.
enactor::Status RDEManager::RemoveErrorByNameOrIdFromErrorSet(const enactor::Context& ctx, const std::string& section,
                                                              const std::string& error_name,
                                                              const std::string& resource_id,
                                                              const std::string& resource_name) const {
  if (IsGeneratedClusterId(cluster_id_)) {
    leveled::V(3).Infof("ClusterID [{}] is empty or generated, hence cannot remove any errors of name [{}] from RDE",
                        cluster_id_, error_name);
    return enactor::OkStatus();
  }
  // Stands after the check for generated ids, so an empty name together with such an id still
  // returns OK. It precedes the org lookup, so a bad call makes no request.
  if (error_name.empty()) {
    return Error(fmt::format("errorName cannot be empty, while removing error from the errorSet of [{}]", cluster_id_));
  }
  auto org_id = TenantContext(ctx);
  if (!org_id.ok()) return org_id.error();
  sw::EntityUpdate rules;
  rules.attempts = kRecordWriteAttempts;
  // The same writer name and section path as when Add stores an error, since both change the same
  // set.
  rules.writer = "errorset";
  rules.own_sections = {"/status/" + sw::PointerToken(section)};
  rules.read_failed = [&](const enactor::Result<sw::FetchedEntity>& got) {
    if (const auto* answer = sw::ResponseOf(got); answer && answer->status != 200) {
      return Error(fmt::format(
          "failed to get RDE [{}] when removing error from the errorSet of [{}] ; expected http response [{}], "
          "obtained [{}]: resp: [{}]: [{}]",
          cluster_id_, section, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(got))),
          ErrText(sw::ErrorOf(got))));
    }
    return Error::WithCause(fmt::format("error retrieving the RDE [{}]: [{}], while removing error [{}] from errorSet",
                                        cluster_id_, got.error().text(), error_name),
                            got.error());
  };
  // Makes the same checks as the edit in Add, in the same order: entity type, presence of the
  // status, then its shape. As there, it must depend only on the entity passed in, because a retry
  // brings a newer one.
  rules.edit = [&](sw::DefinedEntity& entity) -> enactor::Result<sw::EntityEdit> {
    if (!enactor::rde::IsTrellisEntityType(entity.EntityType)) {
      return enactor::rde::ToError(enactor::rde::NonTrellisEntityError{entity.EntityType});
    }
    json& doc = entity.Entity;
    auto status = doc.is_object() ? doc.find("status") : doc.end();
    if (!doc.is_object() || status == doc.end()) {
      return Error(fmt::format("missing RDE status section in [{}], while removing error [{}] from the errorSet",
                               cluster_id_, error_name));
    }
    if (!status->is_object()) {
      return Error(fmt::format(
          "failed to convert RDE status [{}] to map[string]interface {{}}: a value of type {} cannot be converted "
          "to a map, while removing error [{}] from the errorSet",
          component_name_, enactor::json::GoTypeName(*status), error_name));
    }
    auto edited = removeErrorsfromComponentMap(section, *status, error_name, resource_id, resource_name);
    if (!edited.ok()) {
      return Error::WithCause(fmt::format("error occurred when removing error [{}] from the error set of [{}] status "
                                          "in RDE [{}]: [{}]",
                                          error_name, section, cluster_id_, edited.error().text()),
                              edited.error());
    }
    // Returning before the assignment leaves the entity untouched and asks for no write. Writing
    // an unchanged status would only risk a tag conflict with other writers.
    if (!edited->second) {
      leveled::V(3).Infof("No matching errors found and removed from the existing error set of [{}] of RDE [{}]",
                          section, cluster_id_);
      return sw::EntityEdit::kNothingToWrite;
    }
    *status = std::move(edited->first);
    return sw::EntityEdit::kWrite;
  };
  rules.retrying = [&](const enactor::Result<sw::UpdatedEntity>&, const sw::FetchedEntity&, int attempt) {
    leveled::V(4).Infof("etag while removing error(s) of name [{}] in RDE [{}]. Retry attempts remaining: [{}]",
                        error_name, cluster_id_, kRecordWriteAttempts + 1 - attempt);
  };
  // Follows the same split as in Add: without an answer the transport error is wrapped, otherwise
  // the status and body are quoted.
  rules.write_failed = [&](const enactor::Result<sw::UpdatedEntity>& write) {
    const auto* answer = sw::ResponseOf(write);
    if (!answer) {
      return Error::WithCause(fmt::format("error while updating the RDE [{}]: [{}]", cluster_id_, write.error().text()),
                              write.error());
    }
    return Error(fmt::format(
        "failed to remove errors [{}] in componentSectionName [{}] of RDE [{}]; expected http response [{}], obtained "
        "[{}]: resp: [{}]: [{}]",
        error_name, section, cluster_id_, 200, answer->status, enactor::Quote(sw::SwaggerBody(sw::ErrorOf(write))),
        ErrText(sw::ErrorOf(write))));
  };
  rules.exhausted = [&] {
    return Error(
        fmt::format("failed to remove errors [{}] in componentSectionName [{}] of RDE [{}] after {} attempts: "
                    "the entity tag was stale every time",
                    error_name, section, cluster_id_, kRecordWriteAttempts));
  };
  auto done = sw::UpdateEntityWithRetry(ctx, client_.APIClient->DefinedEntityApi, cluster_id_, *org_id, rules);
  if (!done.ok()) return done.error();
  // An update that found nothing to remove is successful too, so the message depends on whether
  // something was written. The caller gets OK in both cases and cannot tell them apart.
  if (done->written) {
    leveled::V(3).Infof("successfully removed errors of type [{}] in componentSectionName [{}] of RDE [{}]", error_name,
                        section, cluster_id_);
  }
  return enactor::OkStatus();
}

}  // namespace stratumsdk
