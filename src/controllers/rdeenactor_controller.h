// Where work enters the controller: the reconciler of the RDEEnactor kind. Each queued key
// is read from the manager's cache and handed to the reconcile pass; the credentials
// Secret the object names is read here for the pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "common/http/body_limits.h"
#include "common/result.h"
#include "common/time.h"
#include "controllers/client.h"
#include "controllers/enactor_status.h"
#include "controllers/links.h"
#include "controllers/manifests.h"
#include "kube/runtime/controller.h"
#include "kube/runtime/event_recorder.h"
#include "rde/types.h"
#include "stratum/sdk/enactor_rde_manager.h"
#include "stratum/sdk/full_entity.h"
#include "stratum/sdk/session.h"

namespace enactor::controllers {

class Pass;
}  // namespace enactor::controllers

namespace enactor::kube {
class Manager;
}  // namespace enactor::kube

namespace enactor::http {
class CaBundleFile;
}  // namespace enactor::http

namespace enactor::controllers {

inline constexpr std::chrono::seconds kRequeueInterval{60};

struct ReconcilerOptions {
  bool stratum_insecure_skip_tls_verify = false;  // skip the Stratum server's certificate check
  // The CA bundle Stratum certificates are verified against instead of the system's (a
  // flag's file, re-read when it changes); null: the system's. A credentials Secret's
  // "ca.crt" takes precedence for its objects.
  std::shared_ptr<http::CaBundleFile> stratum_ca_file;
  bool no_cross_namespace_refs = false;  // refuse a secretRef outside the object's namespace
  std::chrono::nanoseconds requeue_interval = kRequeueInterval;
  enactor::NowFunc now = enactor::SystemNow;  // the clock of retry stamps and windows (tests)
  enactorsdk::FullEntityOptions full_entity;  // task poll delay of the full-entity read (tests)
  CrdWait crd_wait;                           // how long a new CRD is waited for before the next object
  // The ServiceAccount (in each object's namespace) impersonated for objects that name none;
  // empty: such objects are applied with the controller's own rights.
  std::string default_service_account;
  // Ends when the process is asked to stop (tests; SetupWithManager uses the controller's).
  std::optional<Context> stopping;
  // The largest answer the Stratum clients of a pass read (--max-stratum-response-bytes).
  std::int64_t max_stratum_response_bytes = http::kDefaultMaxStratumResponseBytes;
  // How manifest links are fetched (--max-link-bytes, --allow-link-local-links, --refuse-link-networks).
  LinkFetchSettings links;
  // While objects a pass applied are in progress, how often their health is read again
  // between passes (never more often than passes when passes come sooner).
  std::chrono::nanoseconds health_check_interval = std::chrono::seconds(5);
};

// The Secret key of an optional PEM CA bundle that the object's Stratum requests trust
// instead of the system's (and of the --stratum-ca-file bundle).
inline constexpr const char* kSecretCaKey = "ca.crt";

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Credentials {
  std::string Username;
  std::string Password;
  std::string RefreshToken;
  std::optional<std::string> CaCert = std::nullopt;  // the "ca.crt" key as stored, when the Secret has it
};
// NOLINTEND(readability-identifier-naming)

// Reads "username", "password" and "refreshToken" from the referenced Secret, each without
// its trailing newlines, and "ca.crt" as it is (checked by the pass). Fails when there is no
// reference or none of the three credentials is set.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<Credentials> getUserCredentialsForCluster(const Context& ctx, const controllers::Client& client,
                                                 const std::optional<api::v1alpha1::SecretReference>& ref);

class RDEEnactorReconciler : public kube::Reconciler {
 public:
  // `client` must outlive the reconciler.
  explicit RDEEnactorReconciler(controllers::Client& client, ReconcilerOptions opts = {});

  // The client whose operations the reconciler offers.
  controllers::Client& Client() const { return client_; }
  const ReconcilerOptions& Options() const { return opts_; }

  // Adds the controller of the RDEEnactor kind to `mgr`: `workers` passes of different
  // objects at once, fed from `cache` (the cache the client reads). The manager refers to
  // this reconciler until its Start returns; the reconciler must outlive that.
  Status SetupWithManager(kube::Manager& mgr, kube::Informer& cache, int workers = 1);

  // Found: one reconcile pass. Not found (the object is gone): everything kept about it is
  // forgotten (its metrics series, Event history and what the reconciler remembers) and it is
  // not queued again; a new object of that name is queued by its creation.
  Result<kube::ReconcileResult> Reconcile(const Context& ctx, const kube::Request& req) override;

  // Objects the reconciler keeps something for (tests).
  std::size_t Remembered() const;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  Result<kube::ReconcileResult> reconcileNormal(const Context& ctx, const api::v1alpha1::RDEEnactor& obj);
  // Whether the last pass of `key` found it suspended (nullopt: no pass yet in this process);
  // records `now` for the next one.
  std::optional<bool> SwapSuspended(const std::string& key, bool now);
  void Forget(const kube::Request& req);
  // The client of the requests that touch the entity's objects: the controller's own (null)
  // when the object names no ServiceAccount and there is no default; else one that
  // impersonates it, or one whose every request fails with the reason it cannot.
  std::shared_ptr<const controllers::Client> ObjectsClient(const Context& ctx, const api::v1alpha1::RDEEnactor& obj);

  // Objects in progress after a pass, whose health is read again until the next pass.
  struct HealthWatch {
    std::string fingerprint;  // generation and annotations the pass saw: a change starts a pass
    std::chrono::steady_clock::time_point next_pass;
    HealthReport health;
  };
  // A check of the unsettled objects in place of a pass, when one is due for `obj`.
  std::optional<Result<kube::ReconcileResult>> CheckHealthBetweenPasses(const Context& ctx,
                                                                        const api::v1alpha1::RDEEnactor& obj,
                                                                        nlohmann::json cached);
  // After a pass: watch its unsettled objects until the next pass, or stop watching.
  void WatchHealth(const api::v1alpha1::RDEEnactor& obj, const PassReport& report,
                   Result<kube::ReconcileResult>& outcome);
  friend class Pass;

  controllers::Client& client_;
  ReconcilerOptions opts_;
  kube::EventRecorder* events_ = nullptr;  // the manager's (set by SetupWithManager); null: no Events
  kube::WorkQueue* queue_ = nullptr;       // the controller's (set by SetupWithManager)
  std::shared_ptr<http::Client> links_;    // fetches manifest links under opts_.links
  mutable std::mutex mu_;
  std::map<std::string, bool> suspended_;            // by "namespace/name", guarded by mu_
  std::map<std::string, HealthWatch> health_watch_;  // by "namespace/name", guarded by mu_
};

}  // namespace enactor::controllers
