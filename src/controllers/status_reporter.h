// Shows a pass in the cluster: writes the RDEEnactor's status (through the status subresource,
// only when it changed, at most twice per pass), records Kubernetes Events about it, and sets
// the per-object gauges. Nothing here fails or changes a pass: a status write that fails is
// logged and made again after the next pass.
//
// Ownership: the reporter keeps references to the client and the logger, and a pointer to the
// event recorder (null: no Events); all three must outlive it (it lives for one pass).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "common/log/logger.h"
#include "common/time.h"
#include "controllers/enactor_status.h"
#include "kube/runtime/event_recorder.h"
#include "controllers/client.h"

namespace enactor::controllers {

class StatusReporter {
 public:
  // `obj`: the RDEEnactor as cached (metadata and status included).
  StatusReporter(controllers::Client& client, kube::EventRecorder* events, NowFunc now, const log::Logger& logger,
                 nlohmann::json obj);

  // Before the first pass of an object ends: Ready Unknown, reason Progressing.
  void BeforePass(const Context& ctx);
  // After a pass (`report`), or in its place while the object is suspended (`report` null).
  void AfterPass(const Context& ctx, const PassReport* report, bool suspended);

  // Drops the gauges of an object that is gone.
  static void Forget(const std::string& ns, const std::string& name);

 private:
  void Write(const Context& ctx, nlohmann::json status);
  void Event(const std::string& type, const std::string& reason, const std::string& message);

  controllers::Client& client_;
  kube::EventRecorder* events_;
  NowFunc now_;
  const log::Logger& logger_;
  nlohmann::json obj_;
};

}  // namespace enactor::controllers
