// Shows a pass in the cluster: writes the RDEEnactor's status (server-side apply of the status
// subresource under the field manager "rde-enactor", only the fields it owns and only when one
// of them changed, at most twice per pass), records Kubernetes Events about it, and sets the
// per-object gauges. Conditions other writers add stay. Nothing here fails or changes a pass:
// a status write that fails is logged and made again after the next pass.
//
// Ownership: the reporter keeps references to the client and the logger, and a pointer to the
// event recorder (null: no Events); all three must outlive it (it lives for one pass).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/log/logger.h"
#include "common/time.h"
#include "controllers/client.h"
#include "controllers/enactor_status.h"
#include "kube/runtime/event_recorder.h"

namespace enactor::controllers {

class StatusReporter {
 public:
  // `obj`: the RDEEnactor as cached (metadata and status included).
  StatusReporter(controllers::Client& client, kube::EventRecorder* events, NowFunc now, const log::Logger& logger,
                 nlohmann::json obj);

  // Before the first pass of an object ends: Ready Unknown, reason Progressing.
  void BeforePass(const Context& ctx);
  // After a pass (`report`), or in its place while the object is suspended (`report` null).
  // `was_suspended`: whether the pass before this one found the object suspended, as the
  // reconciler remembers it (nullopt: not known, the cached status tells); the Suspended and
  // Resumed Events mark the changes between the two.
  void AfterPass(const Context& ctx, const PassReport* report, bool suspended,
                 std::optional<bool> was_suspended = std::nullopt);
  // After a check of the objects' health between passes: only Healthy and status.health change.
  void AfterHealthCheck(const Context& ctx, const HealthReport& health);
  // The object as last read or written.
  const nlohmann::json& Object() const { return obj_; }

 private:
  void Write(const Context& ctx, nlohmann::json status);
  void Event(const std::string& type, const std::string& reason, const std::string& message);
  // Events and gauges of health and the inventory, from the status before and after.
  void HealthAndInventory(const nlohmann::json& old, const nlohmann::json& next, const PassReport* report);

  controllers::Client& client_;
  kube::EventRecorder* events_;
  NowFunc now_;
  const log::Logger& logger_;
  nlohmann::json obj_;
};

}  // namespace enactor::controllers
