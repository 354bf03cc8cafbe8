/*
 * Maps group-version-kinds to type names and answers look-ups in both directions. AddBuiltinTypes
 * fills a Scheme from a fixed table through AddKnownType and AddMetaTypes, and hands back the
 * first error either returns. Nothing is rolled back on failure: entries added before the refused
 * one stay in types_. No lock guards types_, so registration has to finish before several threads
 * read it.
 */
#include "api/scheme.h"

#include <fmt/format.h>

#include <tuple>

namespace enactor::api {

std::string GroupVersionKind::ApiVersion() const {
  return Group.empty() ? Version : Group + "/" + Version;
}

bool GroupVersionKind::operator<(const GroupVersionKind& o) const {
  // Group is compared first, then version, then kind. This orders the types_ map, so the core
  // group with its empty name sorts first and KindsFor returns its kinds in the same order.
  return std::tie(Group, Version, Kind) < std::tie(o.Group, o.Version, o.Kind);
}

GroupVersionKind FromApiVersionKind(std::string_view apiVersion, std::string_view kind) {
  GroupVersionKind gvk;
  auto slash = apiVersion.find('/');
  // Without a slash the whole text is the version: "v1" leaves Group empty, while "apps/v1" gives
  // group "apps" and version "v1".
  if (slash == std::string_view::npos) {
    gvk.Version = std::string(apiVersion);
  } else {
    gvk.Group = std::string(apiVersion.substr(0, slash));
    gvk.Version = std::string(apiVersion.substr(slash + 1));
  }
  gvk.Kind = std::string(kind);
  return gvk;
}

Status Scheme::AddKnownType(const GroupVersionKind& gvk, const std::string& typeName) {
  if (gvk.Version.empty() || gvk.Kind.empty()) {
    return Error(fmt::format("version and kind are required to register type {}", typeName));
  }
  // emplace leaves an existing entry untouched, so `it` then points at the earlier name, and
  // comparing that with typeName tells a harmless repeat from a conflict.
  auto [it, inserted] = types_.emplace(gvk, typeName);
  if (!inserted && it->second != typeName) {
    return Error(fmt::format("double registration of different types for {}, Kind={}: old={}, new={}",
                             gvk.ApiVersion(), gvk.Kind, it->second, typeName));
  }
  return OkStatus();
}

Status Scheme::AddMetaTypes(const std::string& group, const std::string& version) {
  for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions", "WatchEvent"}) {
    // The type name carries no group, so KindsFor("meta.ListOptions") yields one kind for each
    // group-version registered here.
    if (auto s = AddKnownType({group, version, kind}, std::string("meta.") + kind); !s.ok()) return s;
  }
  return OkStatus();
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return types_.count(gvk) > 0; }

std::optional<std::string> Scheme::TypeFor(const GroupVersionKind& gvk) const {
  auto it = types_.find(gvk);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::vector<GroupVersionKind> Scheme::KindsFor(std::string_view typeName) const {
  std::vector<GroupVersionKind> out;
  for (const auto& [gvk, name] : types_) {
    if (name == typeName) out.push_back(gvk);
  }
  return out;
}

Status AddBuiltinTypes(Scheme& scheme) {
  struct Builtin {
    const char* group;
    const char* version;
    std::vector<const char*> kinds;
  };
  const Builtin builtins[] = {
      {"", "v1", {"Secret", "SecretList", "ConfigMap", "ConfigMapList", "Namespace", "NamespaceList",
                  "Service", "ServiceList", "ServiceAccount", "ServiceAccountList", "Event",
                  "EventList", "Pod", "PodList"}},
      {"apps", "v1", {"Deployment", "DeploymentList", "DaemonSet", "DaemonSetList", "StatefulSet",
                      "StatefulSetList"}},
      {"coordination.k8s.io", "v1", {"Lease", "LeaseList"}},
      {"rbac.authorization.k8s.io", "v1", {"Role", "RoleList", "RoleBinding", "RoleBindingList",
                                           "ClusterRole", "ClusterRoleList", "ClusterRoleBinding",
                                           "ClusterRoleBindingList"}},
      {"apiextensions.k8s.io", "v1", {"CustomResourceDefinition", "CustomResourceDefinitionList"}},
  };
  for (const auto& b : builtins) {
    for (const char* kind : b.kinds) {
      // The empty core group is spelled out, which gives "core/v1.Secret" beside
      // "apps/v1.Deployment".
      std::string type = fmt::format("{}{}.{}", b.group[0] ? b.group : "core", "/" + std::string(b.version), kind);
      if (auto s = scheme.AddKnownType({b.group, b.version, kind}, type); !s.ok()) return s;
    }
    if (auto s = scheme.AddMetaTypes(b.group, b.version); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace enactor::api
