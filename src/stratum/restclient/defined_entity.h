// Records of the defined-entity API and their JSON codecs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace stratumswaggerclient_37_2 {

using RDEState = std::string;

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct EntityReference {
  std::string Name;
  std::string Id;
};
// NOLINTEND(readability-identifier-naming)

// One RDE as the server returns and accepts it.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct DefinedEntity {
  std::string Id;
  std::string EntityType;
  std::string Name;
  std::string ExternalId;
  nlohmann::json Entity;  // the entity document; null when absent
  RDEState State;
  std::string EntityState;
  std::optional<EntityReference> Owner;
  std::optional<EntityReference> Org;
};
// NOLINTEND(readability-identifier-naming)

// The server's JSON error body.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ModelError {
  std::string MinorErrorCode;
  std::string Message;
  std::string StackTrace;
};
// NOLINTEND(readability-identifier-naming)

// The body of an update: members in declared order, generic map keys sorted, "<", ">", "&"
// escaped, a line feed at the end.
std::string EncodeDefinedEntity(const DefinedEntity& e);
// The same text, the entity document written through `memo` (see json::EncodeMemo).
std::string EncodeDefinedEntity(const DefinedEntity& e, enactor::json::EncodeMemo* memo);
std::string EncodeModelError(const ModelError& m);

// Decoders for JSON text; unknown members are ignored.
enactor::Result<DefinedEntity> DecodeDefinedEntityJson(std::string_view text);
// The same, built from the nodes of `reuse_entity` (the entity document of an earlier
// version) where the text holds them again; with `memo`, the objects of its lists that the
// text holds as `memo` wrote them are not read again (json::ParseReusing).
enactor::Result<DefinedEntity> DecodeDefinedEntityJson(std::string_view text, nlohmann::json reuse_entity,
                                                       enactor::json::EncodeMemo* memo = nullptr);
enactor::Result<ModelError> DecodeModelErrorJson(std::string_view text);
// XML bodies map element names onto the same fields; the entity document stays absent.
enactor::Result<DefinedEntity> DecodeDefinedEntityXml(std::string_view text);
enactor::Result<ModelError> DecodeModelErrorXml(std::string_view text);

}  // namespace stratumswaggerclient_37_2
