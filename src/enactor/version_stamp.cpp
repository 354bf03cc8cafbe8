/*
 * Reads and stamps the release version held at status.enactor.version of an entity document. The
 * getter and the replacer walk the same path and name the first part that is missing or of the
 * wrong type. The update hands a set of rules to the shared read-edit-write loop: the loop fetches
 * the entity, the edit rule calls the replacer on it, and the other rules word the errors and log
 * the failed writes. The status and enactor sections must already be there, since nothing here
 * creates them.
 */
#include "enactor/version_stamp.h"

#include <fmt/format.h>

#include "stratum/restclient/entity_update.h"

namespace enactor::rde {

namespace sw = stratumswaggerclient_37_2;
using nlohmann::json;

Result<std::string> getEnactorVersionFromRDE(const json& entity, const std::string& entity_id) {
  // For a document that is not an object the iterator is a mere placeholder; the next test checks
  // is_object() first, so it is not dereferenced.
  auto status = entity.is_object() ? entity.find("status") : entity.end();
  if (!entity.is_object() || status == entity.end() || !status->is_object()) {
    return Error(fmt::format("status section missing or not an object in entity id: {}", entity_id));
  }
  auto enactor = status->find("enactor");
  if (enactor == status->end()) return Error(fmt::format("enactor data not found in entity id: {}", entity_id));
  if (!enactor->is_object()) {
    return Error(fmt::format("enactor data is not an object in entity id: {}", entity_id));
  }
  auto version = enactor->find("version");
  if (version == enactor->end()) {
    return Error(fmt::format("enactor version not found in entity id: {}", entity_id));
  }
  if (!version->is_string()) {
    return Error(fmt::format("enactor version format error in entity id: {}", entity_id));
  }
  return version->get<std::string>();
}

// Edits rde.Entity in place and returns a copy of the whole document. On an error the record is
// unchanged, because each check comes before the assignment.
Result<json> replaceEnactorVersionInRDE(sw::DefinedEntity& rde, const std::string& version) {
  json& doc = rde.Entity;
  auto status = doc.is_object() ? doc.find("status") : doc.end();
  if (!doc.is_object() || status == doc.end() || !status->is_object()) {
    return Error(fmt::format("status section missing or not an object in entity id: {}", rde.Id));
  }
  auto enactor = status->find("enactor");
  if (enactor == status->end()) return Error(fmt::format("enactor map not found in entity id: {}", rde.Id));
  if (!enactor->is_object()) return Error(fmt::format("enactor data format error in entity id: {}", rde.Id));
  (*enactor)["version"] = version;
  return doc;
}

Result<sw::DefinedEntity> UpdateEnactorVersionInRDE(const Context& ctx, const sw::APIClient& client,
                                                    const std::string& org_id, const std::string& entity_id,
                                                    const std::string& version, const log::Logger& logger) {
  sw::EntityUpdate rules;
  rules.attempts = kVersionWriteAttempts;
  // Unlike the status write, which repeats on a stale tag alone, the stamp is tried again after
  // any failed write.
  rules.retry = sw::EntityRetry::kAnyFailure;
  rules.target = sw::EntityWriteTarget::kEntityId;
  rules.writer = "version";
  rules.own_sections = {"/status/enactor/version"};
  // A failed read has two forms: no response at all, where read.error() is set, or a response with
  // an unexpected status, where the response can be looked at.
  rules.read_failed = [&](const Result<sw::FetchedEntity>& read) {
    if (!read.ok()) {
      return Error::WithCause(
          fmt::format("error getting defined entity RDE with ID [{}]: [{}]", entity_id, read.error().text()),
          read.error());
    }
    return Error(fmt::format("unexpected status [{}] when reading RDE with ID [{}]", read->response.status, entity_id));
  };
  rules.edit = [&](sw::DefinedEntity& rde) -> Result<sw::EntityEdit> {
    // The replacer has already changed rde, which is what gets written; the returned copy serves
    // here just for its error.
    auto doc = replaceEnactorVersionInRDE(rde, version);
    if (!doc.ok()) {
      return Error::WithCause(
          fmt::format("failed to replace enactor version in RDE with ID [{}]: [{}]", entity_id, doc.error().text()),
          doc.error());
    }
    return sw::EntityEdit::kWrite;
  };
  // Every failed write is tried again, after a log line.
  rules.retrying = [&](const Result<sw::UpdatedEntity>& write, const sw::FetchedEntity&, int attempt) {
    // With the limit of 100, attempt 3 logs 97 remaining.
    const int remaining = kVersionWriteAttempts - attempt;
    if (!write.ok()) {
      logger.Error(write.error(),
                   fmt::format("failed to update defined entity with ID [{}] with new enactor version. retries "
                               "remaining: [{}]",
                               entity_id, remaining));
      return;
    }
    std::string msg = fmt::format(
        "expected status [{}] but obtained [{}] when updating defined entity with ID [{}] with new enactor "
        "version retrying remaining: [{}]",
        200, write->response.status, entity_id, remaining);
    logger.Error(Error(msg), msg);
  };
  rules.exhausted = [&] {
    return Error(fmt::format("failed to update RDE [{}] with new enactor version after [{}] retry attempts", entity_id,
                             kVersionWriteAttempts));
  };
  // The rules capture locals and parameters by reference, so they must not be kept beyond this
  // call.
  auto done = sw::UpdateEntityWithRetry(ctx, client.DefinedEntityApi, entity_id, org_id, rules);
  if (!done.ok()) return done.error();
  logger.Info(fmt::format("successfully updated enactor version in RDE status for RDE with ID [{}]", entity_id));
  return std::move(done->stored);
}

}  // namespace enactor::rde
