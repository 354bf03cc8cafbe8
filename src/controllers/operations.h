// Running one operation of an entity against the cluster: the verb/value-type check, the
// dispatch to manifests or links, and the outcome as an OperationStatus. Failures never
// leave as errors: they become the outcome's output text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/context.h"
#include "common/http/client.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "controllers/client.h"
#include "controllers/manifests.h"
#include "rde/types.h"
#include "stratum/sdk/enactor_rde_manager.h"

namespace enactor::controllers {

inline constexpr int kRetryExpiryMinutes = 90;
inline constexpr const char* kSuccess = "success";

// Runs the operations of one entity against the cluster. Refers to the client, the RDE
// manager (the pass owns both) and the link client (the reconciler's), which must outlive it.
class OperationRunner {
 public:
  OperationRunner(const Client& client, const enactorsdk::EnactorRDEManager& rde_manager, std::string entity_id,
                  std::string entity_name, http::Client& links, CrdWait crd_wait = {})
      : client_(client),
        rde_manager_(rde_manager),
        entity_id_(std::move(entity_id)),
        entity_name_(std::move(entity_name)),
        links_(links),
        crd_wait_(std::move(crd_wait)) {}

  // Runs `op` and gives its outcome; `retry` marks a run inside the operation's retry window,
  // whose failure text says that it will be retried.
  rde::OperationStatus Execute(const Context& ctx, const rde::OperationSpec& op, bool retry) const;
  // Every object the operation writes is added to `sink` (null: none is kept), which must
  // outlive the runner.
  OperationRunner& CollectInto(std::vector<WrittenObject>* sink) {
    sink_ = sink;
    return *this;
  }

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  Status processYamlStrings(const Context& ctx, bool retry, const nlohmann::json& values, const rde::OperationSpec& op,
                            const log::Logger& logger) const;
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  Status processYamlLinks(const Context& ctx, bool retry, const nlohmann::json& values, const rde::OperationSpec& op,
                          const log::Logger& logger) const;

  const Client& client_;
  const enactorsdk::EnactorRDEManager& rde_manager_;
  std::string entity_id_;
  std::string entity_name_;
  http::Client& links_;
  CrdWait crd_wait_;
  std::vector<WrittenObject>* sink_ = nullptr;
};

}  // namespace enactor::controllers
