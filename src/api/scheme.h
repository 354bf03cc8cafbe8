// The process's type registry: which group-version-kinds this program knows, and the
// C++ type that stands for each. The Kubernetes layer consults it to map typed objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace enactor::api {

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  // "v1" for the core group, "group/version" otherwise.
  std::string ApiVersion() const;
  bool operator<(const GroupVersionKind& o) const;
  bool operator==(const GroupVersionKind& o) const = default;
};

// Splits "group/version" or "v1" into group and version.
GroupVersionKind FromApiVersionKind(std::string_view apiVersion, std::string_view kind);

class Scheme {
 public:
  // Registers `typeName` under `gvk`. Registering the same pair again is fine; another
  // type under a taken kind is refused.
  Status AddKnownType(const GroupVersionKind& gvk, const std::string& typeName);
  // The options kinds every group-version carries (ListOptions, GetOptions, ...).
  Status AddMetaTypes(const std::string& group, const std::string& version);

  bool Recognizes(const GroupVersionKind& gvk) const;
  std::optional<std::string> TypeFor(const GroupVersionKind& gvk) const;
  std::vector<GroupVersionKind> KindsFor(std::string_view typeName) const;
  size_t size() const { return types_.size(); }

 private:
  std::map<GroupVersionKind, std::string> types_;
};

// Registers the built-in Kubernetes kinds this program reads or writes (core v1 and the
// standard groups it uses).
Status AddBuiltinTypes(Scheme& scheme);

}  // namespace enactor::api
