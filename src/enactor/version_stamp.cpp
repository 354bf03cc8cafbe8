#include "enactor/version_stamp.h"

#include <fmt/format.h>

#include "common/metrics.h"

namespace enactor::rde {

namespace sw = stratumswaggerclient_37_2;
using nlohmann::json;

Result<std::string> getEnactorVersionFromRDE(const json& entity, const std::string& entityId) {
  auto status = entity.is_object() ? entity.find("status") : entity.end();
  if (!entity.is_object() || status == entity.end() || !status->is_object()) {
    return Error(fmt::format("status section missing or not an object in entity id: {}", entityId));
  }
  auto enactor = status->find("enactor");
  if (enactor == status->end()) return Error(fmt::format("enactor data not found in entity id: {}", entityId));
  if (!enactor->is_object()) {
    return Error(fmt::format("enactor data is not an object in entity id: {}", entityId));
  }
  auto version = enactor->find("version");
  if (version == enactor->end()) {
    return Error(fmt::format("enactor version not found in entity id: {}", entityId));
  }
  if (!version->is_string()) {
    return Error(fmt::format("enactor version format error in entity id: {}", entityId));
  }
  return version->get<std::string>();
}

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
                                                    const std::string& orgId, const std::string& entityId,
                                                    const std::string& version, const log::Logger& logger) {
  for (int i = 0; i < kVersionWriteAttempts; ++i) {
    const int remaining = kVersionWriteAttempts - 1 - i;
    auto read = client.DefinedEntityApi.GetDefinedEntity(ctx, entityId, orgId);
    if (!read.ok()) {
      return Error::WithCause(
          fmt::format("error getting defined entity RDE with ID [{}]: [{}]", entityId, read.error().text()),
          read.error());
    }
    if (read->response.status != 200) {
      return Error(
          fmt::format("unexpected status [{}] when reading RDE with ID [{}]", read->response.status, entityId));
    }
    sw::DefinedEntity rde = std::move(read->entity);
    auto doc = replaceEnactorVersionInRDE(rde, version);
    if (!doc.ok()) {
      return Error::WithCause(
          fmt::format("failed to replace enactor version in RDE with ID [{}]: [{}]", entityId, doc.error().text()),
          doc.error());
    }
    auto write = client.DefinedEntityApi.UpdateDefinedEntity(ctx, rde, read->etag, rde.Id, orgId);
    if (const auto* answer = sw::ResponseOf(write)) metrics::CountEntityWrite("version", answer->status);
    if (!write.ok()) {
      logger.Error(write.error(),
                   fmt::format("failed to update defined entity with ID [{}] with new enactor version. retries "
                               "remaining: [{}]",
                               entityId, remaining));
      continue;
    }
    if (write->response.status == 200) {
      logger.Info(fmt::format("successfully updated enactor version in RDE status for RDE with ID [{}]", entityId));
      return std::move(write->entity);
    }
    std::string msg = fmt::format(
        "expected status [{}] but obtained [{}] when updating defined entity with ID [{}] with new enactor "
        "version retrying remaining: [{}]",
        200, write->response.status, entityId, remaining);
    logger.Error(Error(msg), msg);
  }
  return Error(fmt::format("failed to update RDE [{}] with new enactor version after [{}] retry attempts", entityId,
                           kVersionWriteAttempts));
}

}  // namespace enactor::rde
