// Stamping this program's release version into status.enactor.version.
#pragma once

#include <string>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "stratum/restclient/api_client.h"

namespace enactor::rde {

inline constexpr int kVersionWriteAttempts = 100;

// The text at status.enactor.version of `entity` (the document).
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<std::string> getEnactorVersionFromRDE(const nlohmann::json& entity, const std::string& entity_id);

// Sets status.enactor.version in the record's document and returns the document.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<nlohmann::json> replaceEnactorVersionInRDE(stratumswaggerclient_37_2::DefinedEntity& rde,
                                                  const std::string& version);

// Read, replace, write; up to 100 attempts, every failed write tried again. Returns the
// record the server sent back.
Result<stratumswaggerclient_37_2::DefinedEntity> UpdateEnactorVersionInRDE(
    const Context& ctx, const stratumswaggerclient_37_2::APIClient& client, const std::string& org_id,
    const std::string& entity_id, const std::string& version, const log::Logger& logger);

}  // namespace enactor::rde
