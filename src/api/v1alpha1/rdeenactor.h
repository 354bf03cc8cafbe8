// The RDEEnactor custom resource: which entity on which Stratum server to carry out, and
// the Secret that holds the credentials. Its status (conditions and counters, written through
// the status subresource) is handled as JSON by controllers/enactor_status.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/meta.h"

namespace enactor::api::v1alpha1 {

inline constexpr const char* kGroup = "enactor.tolvane.com";
inline constexpr const char* kVersion = "v1alpha1";
inline constexpr const char* kResource = "rdeenactors";
inline constexpr const char* kKind = "RDEEnactor";
// Where RDEEnactors are read and written: every client, cache and test uses this one.
inline const GroupVersionResource kRDEEnactors{kGroup, kVersion, kResource};
// Setting or changing this annotation's value starts a pass at once; the status echoes the
// value in lastHandledReconcileAt once that pass is done.
inline constexpr const char* kReconcileRequestedAt = "enactor.tolvane.com/reconcile-requested-at";

GroupVersionKind KindRDEEnactor();
GroupVersionKind KindRDEEnactorList();

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct SecretReference {
  std::string Name;
  std::string Namespace;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct UserCredentialsContextSecret {
  std::optional<SecretReference> SecretRef;  // absent: no "secretRef" key
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
// Health of the applied objects (spec.health): off unless enabled.
struct HealthSpec {
  bool Enabled = false;
  // How long objects may stay in progress before Healthy turns False.
  std::chrono::nanoseconds Timeout = std::chrono::minutes(5);
};

// The kinds pruning never deletes unless spec.prune.kinds lists them.
inline constexpr const char* kProtectedPruneKinds[] = {"Namespace", "CustomResourceDefinition", "PersistentVolume",
                                                       "PersistentVolumeClaim"};
// The most deletions spec.prune.maxDeletions may allow in one pass, and its default.
inline constexpr std::int64_t kDefaultPruneMaxDeletions = 5;

// The inventory of applied objects and the pruning of orphans (spec.prune). With the key
// present the status keeps an inventory and reports orphans; only Enabled deletes them.
struct PruneSpec {
  bool Enabled = false;
  std::int64_t MaxDeletions = kDefaultPruneMaxDeletions;  // more orphans than this: none is deleted
  bool AllowEmpty = false;                                // an apply of no object at all may prune everything
  std::vector<std::string> Kinds;                         // protected kinds that may be pruned nonetheless
};
// NOLINTEND(readability-identifier-naming)

// The annotation of an RDEEnactor that approves one held prune: the digest of its plan.
inline constexpr const char* kApprovePruneAnnotation = "enactor.tolvane.com/approve-prune";
// The annotation of an applied object that keeps pruning away from it: "disabled".
inline constexpr const char* kPruneAnnotation = "enactor.tolvane.com/prune";

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct RDEEnactorSpec {
  std::string RDEId;
  std::string Site;
  std::string Org;
  api::v1alpha1::UserCredentialsContextSecret UserCredentialsContextSecret;
  bool Suspend = false;  // while true, passes send nothing to Stratum and change nothing in the cluster
  // The ServiceAccount (in the object's namespace) whose rights the pass's cluster requests
  // use, by impersonation; empty: the controller's default (--default-service-account) or its own.
  std::string ServiceAccountName;
  HealthSpec Health;
  std::optional<PruneSpec> Prune;  // absent: no inventory is kept
};
// NOLINTEND(readability-identifier-naming)

struct RDEEnactorStatus {};

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct RDEEnactor {
  TypeMeta Type;
  api::ObjectMeta ObjectMeta;
  RDEEnactorSpec Spec;
  RDEEnactorStatus Status;

  // Deep copies; the records own all their storage, so a copy shares nothing.
  RDEEnactor DeepCopy() const { return *this; }
  void DeepCopyInto(RDEEnactor* out) const { *out = *this; }
  GroupVersionKind GetGroupVersionKind() const { return FromApiVersionKind(Type.APIVersion, Type.Kind); }
  void SetGroupVersionKind(const GroupVersionKind& gvk) {
    Type.APIVersion = gvk.ApiVersion();
    Type.Kind = gvk.Kind;
  }
  const std::string& GetName() const { return ObjectMeta.Name; }
  const std::string& GetNamespace() const { return ObjectMeta.Namespace; }
  void SetName(std::string n) { ObjectMeta.Name = std::move(n); }
  void SetNamespace(std::string n) { ObjectMeta.Namespace = std::move(n); }
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct RDEEnactorList {
  TypeMeta Type;
  api::ListMeta ListMeta;
  std::vector<RDEEnactor> Items;

  RDEEnactorList DeepCopy() const { return *this; }
  void DeepCopyInto(RDEEnactorList* out) const { *out = *this; }
};
// NOLINTEND(readability-identifier-naming)

nlohmann::json ToJson(const RDEEnactor& e);
nlohmann::json ToJson(const RDEEnactorList& l);
Result<RDEEnactor> DecodeRDEEnactor(const nlohmann::json& j);
Result<RDEEnactorList> DecodeRDEEnactorList(const nlohmann::json& j);
// Decodes JSON text (an API server response body).
Result<RDEEnactor> DecodeRDEEnactorText(std::string_view text);

}  // namespace enactor::api::v1alpha1
