/*
 * Connects the RDEEnactor kind to the controller runtime and reads the credentials its objects
 * refer to. SetupWithManager builds the controller and keeps pointers to the event recorder and
 * queue; each queued key then reaches Reconcile, which passes a found object to reconcileNormal or
 * forgets a missing one. Workers run concurrently, so the per-object maps are touched here only
 * under mu_.
 */
#include "controllers/rdeenactor_controller.h"

#include <fmt/format.h>

#include <utility>

#include "controllers/enactor_metrics.h"
#include "controllers/status_reporter.h"
#include "kube/api_error.h"
#include "kube/runtime/manager.h"

namespace enactor::controllers {

namespace {

// Strips line feeds only: "pw\n\n" becomes "pw", while "pw \n" keeps its space.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

Result<Credentials> getUserCredentialsForCluster(const Context& ctx, const controllers::Client& client,
                                                 const std::optional<api::v1alpha1::SecretReference>& ref) {
  Credentials c;
  if (ref) {
    auto secret = client.GetSecret(ctx, ref->Namespace, ref->Name);
    if (!secret.ok()) {
      return Error::Wrap(fmt::format("error getting secret [{}] in namespace [{}]", ref->Name, ref->Namespace),
                         secret.error());
    }
    // A missing key reads as an empty string, the same as a key holding only newlines.
    auto value = [&](const char* key) {
      auto it = secret->Data.find(key);
      return it == secret->Data.end() ? std::string() : TrimTrailingNewlines(it->second);
    };
    c.Username = value("username");
    c.Password = value("password");
    c.RefreshToken = value("refreshToken");
    if (auto ca = secret->Data.find(kSecretCaKey); ca != secret->Data.end()) c.CaCert = ca->second;
  }
  // One value is enough, so a Secret with just a refresh token passes. A Secret with only "ca.crt"
  // does not, and gets the same error as a missing reference.
  if (!c.Username.empty() || !c.Password.empty() || !c.RefreshToken.empty()) return c;
  return Error::Wrap("Please check rde enactor instance file to ensure secretRef is not empty",
                     Error("SecretRef is nil"));
}

// links_ is built from the member opts_, since the parameter has been moved from by then; opts_
// must stay declared before links_.
RDEEnactorReconciler::RDEEnactorReconciler(controllers::Client& client, ReconcilerOptions opts)
    : client_(client), opts_(std::move(opts)), links_(NewLinkClient(opts_.links)) {
  InstallEnactorMetrics();
}

Status RDEEnactorReconciler::SetupWithManager(kube::Manager& mgr, kube::Informer& cache, int workers) {
  events_ = &mgr.GetEventRecorder();
  kube::ControllerOptions o;
  o.name = "rdeenactor";
  o.group = api::v1alpha1::kGroup;
  o.kind = api::v1alpha1::kKind;
  o.workers = workers;
  o.graceful_timeout = mgr.Options().graceful_shutdown_timeout;
  auto controller = std::make_unique<kube::Controller>(o, *this);
  // A stop context supplied in the options wins over the controller's.
  if (!opts_.stopping) opts_.stopping = controller->Stopping();
  // Taken before the controller is handed to the manager. Moving the unique_ptr does not move the
  // controller, so the pointer stays valid while the manager keeps it.
  queue_ = &controller->Queue();
  // Passes start on creation, deletion, a change of generation, labels or annotations, and on
  // the periodic resync; status writes (ours included) start none.
  controller->Watch(cache, kube::GenerationOrMetadataChanged());
  mgr.Add(std::move(controller));
  return OkStatus();
}

Result<kube::ReconcileResult> RDEEnactorReconciler::Reconcile(const Context& ctx, const kube::Request& req) {
  auto obj = client_.GetRDEEnactor(ctx, req.Namespace, req.Name);
  if (!obj.ok()) {
    if (kube::IsNotFound(obj.error())) {
      // Gone: nothing to do until an object of this name is created (which queues it again).
      Forget(req);
      return kube::ReconcileResult{};
    }
    // Other read errors keep the remembered state, since the object may still exist.
    return obj.error();
  }
  return reconcileNormal(ctx, *obj);
}

// events_ and queue_ are null until SetupWithManager has run. mu_ is taken only for the two maps,
// after the calls into other components.
void RDEEnactorReconciler::Forget(const kube::Request& req) {
  ForgetObject(req.Namespace, req.Name);
  if (events_) events_->Forget(req.Namespace, req.Name);
  if (queue_) queue_->Drop(req.String());
  std::lock_guard<std::mutex> lock(mu_);
  suspended_.erase(req.String());
  health_watch_.erase(req.String());
}

// Reads and replaces under one lock. For a new key, passing true gives nullopt; passing false next
// gives true, and false again gives false. After Forget the key counts as new.
std::optional<bool> RDEEnactorReconciler::SwapSuspended(const std::string& key, bool now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = suspended_.try_emplace(key, now);
  if (added) return std::nullopt;
  return std::exchange(it->second, now);
}

// Counts suspended_ only; health watches are not included.
std::size_t RDEEnactorReconciler::Remembered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return suspended_.size();
}

}  // namespace enactor::controllers
