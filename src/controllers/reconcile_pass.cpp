// The reconcile pass of one RDEEnactor.
#include <fmt/format.h>

#include "common/log/logger.h"
#include "controllers/rdeenactor_controller.h"

namespace enactor::controllers {

Result<kube::ReconcileResult> RDEEnactorReconciler::reconcileNormal(const Context& ctx,
                                                                    const api::v1alpha1::RDEEnactor& obj) {
  const auto& ref = obj.Spec.UserCredentialsContextSecret.SecretRef;
  if (opts_.no_cross_namespace_refs && ref && ref->Namespace != obj.ObjectMeta.Namespace) {
    return Error(fmt::format("secretRef [{}/{}] of RDEEnactor [{}/{}] names another namespace, which "
                             "--no-cross-namespace-refs refuses",
                             ref->Namespace, ref->Name, obj.ObjectMeta.Namespace, obj.ObjectMeta.Name));
  }
  auto creds = getUserCredentialsForCluster(ctx, client_, ref);
  if (!creds.ok()) {
    return Error::WithCause(
        fmt::format("failed to get user credentials for cluster [{}]: [{}]", obj.Spec.RDEId, creds.error().text()),
        creds.error());
  }
  ctx.Log().Info("read the credentials of the cluster", {{"rdeId", obj.Spec.RDEId}});
  return kube::ReconcileResult{false, opts_.requeue_interval};
}

}  // namespace enactor::controllers
