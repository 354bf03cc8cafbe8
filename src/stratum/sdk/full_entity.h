// Reading an RDE in full: the server keeps operation values in a secure section that a plain
// read leaves out; a behaviour of the cluster type returns the whole entity through a task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "rde/types.h"
#include "stratum/sdk/session.h"

namespace enactorsdk {

inline constexpr const char* kFullEntityBehaviorId = "urn:aerie:behavior-interface:getFullEntity:kiln:trellis:1.0.0";
inline constexpr const char* kFullEntityMinApiVersion = "37.2";

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TrellisFullDefinedEntity {
  enactor::rde::TrellisEntity Entity;
};
// NOLINTEND(readability-identifier-naming)

// The part of a task document that carries a behaviour's answer: Result, then ResultContent.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TaskWithResult {
  static constexpr const char* kTypeName = "*enactorsdk.TaskWithResult";
  std::string ResultContent;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

struct FullEntityOptions {
  std::chrono::nanoseconds poll_delay = std::chrono::seconds(3);
  // Replaces the sleep between task polls (tests); the Context's sleep by default.
  std::function<bool(const enactor::Context&, std::chrono::nanoseconds)> sleep;
};

// Invokes the full-entity behaviour, waits for its task and decodes the entity it returns.
enactor::Result<TrellisFullDefinedEntity> GetDecryptedRDE(const enactor::Context& ctx, const stratumsdk::Client& client,
                                                          const std::string& entity_id, const std::string& cluster_name,
                                                          const FullEntityOptions& options = {});

// Decodes the JSON text of a behaviour's answer; keys other than "entity" are ignored.
enactor::Result<TrellisFullDefinedEntity> DecodeTrellisFullDefinedEntity(std::string_view text);

}  // namespace enactorsdk
