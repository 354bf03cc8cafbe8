// Where work enters the controller: the reconciler of the RDEEnactor kind. Each queued key
// is read from the manager's cache and handed to the reconcile pass; the credentials
// Secret the object names is read here for the pass.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/scheme.h"
#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "common/result.h"
#include "kube/runtime/controller.h"
#include "common/time.h"
#include "rde/types.h"
#include "kube/runtime/manager.h"
#include "stratum/sdk/enactor_rde_manager.h"
#include "stratum/sdk/full_entity.h"
#include "stratum/sdk/session.h"

namespace enactor::controllers {

class Pass;

inline constexpr std::chrono::seconds kRequeueInterval{60};

struct ReconcilerOptions {
  bool stratum_insecure_skip_tls_verify = false;  // skip the Stratum server's certificate check
  bool no_cross_namespace_refs = false;           // refuse a secretRef outside the object's namespace
  std::chrono::nanoseconds requeue_interval = kRequeueInterval;
  enactor::NowFunc now = enactor::SystemNow;      // the clock of retry stamps and windows (tests)
  enactorsdk::FullEntityOptions full_entity;      // task poll delay of the full-entity read (tests)
};

struct Credentials {
  std::string Username;
  std::string Password;
  std::string RefreshToken;
};

// Reads "username", "password" and "refreshToken" from the referenced Secret, each without
// its trailing newlines. Fails when there is no reference or none of the three is set.
Result<Credentials> getUserCredentialsForCluster(const Context& ctx, const kube::Client& client,
                                                 const std::optional<api::v1alpha1::SecretReference>& ref);

class RDEEnactorReconciler : public kube::Reconciler {
 public:
  RDEEnactorReconciler(kube::Client& client, api::Scheme& scheme, ReconcilerOptions opts = {});

  // The manager's client, whose operations the reconciler offers.
  kube::Client& Client() const { return client_; }
  api::Scheme& Scheme() const { return scheme_; }
  const ReconcilerOptions& Options() const { return opts_; }

  // Registers this reconciler as the controller of the RDEEnactor kind.
  Status SetupWithManager(kube::Manager& mgr);

  // Not found: requeue after 60 s. Found: one reconcile pass.
  Result<kube::ReconcileResult> Reconcile(const Context& ctx, const kube::Request& req) override;

 private:
  Result<kube::ReconcileResult> reconcileNormal(const Context& ctx, const api::v1alpha1::RDEEnactor& obj);
  friend class Pass;

  kube::Client& client_;
  api::Scheme& scheme_;
  ReconcilerOptions opts_;
  kube::EventRecorder* events_ = nullptr;  // the manager's (set by SetupWithManager); null: no Events
};

}  // namespace enactor::controllers
