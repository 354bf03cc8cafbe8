// The standard object and list metadata of Kubernetes objects, and their JSON codecs.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace enactor::api {

// A kind of the API.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  // "v1" for the core group, "group/version" otherwise.
  std::string ApiVersion() const;
  bool operator<(const GroupVersionKind& o) const;
  bool operator==(const GroupVersionKind& o) const = default;
};
// NOLINTEND(readability-identifier-naming)

// Splits "group/version" or "v1" into group and version.
GroupVersionKind FromApiVersionKind(std::string_view api_version, std::string_view kind);

// A resource of the API: the path segment its objects are found under.
struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, lower case: "configmaps"
  bool operator==(const GroupVersionResource&) const = default;
};

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TypeMeta {
  std::string APIVersion;
  std::string Kind;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  std::int64_t Generation = 0;
  std::string CreationTimestamp;                 // RFC 3339 text, "" when unset
  std::optional<std::string> DeletionTimestamp;  // RFC 3339 text
  std::optional<std::int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  nlohmann::json OwnerReferences;  // null or an array, kept as the server wrote it
  std::vector<std::string> Finalizers;
  nlohmann::json ManagedFields;  // null or an array, kept as the server wrote it

  bool empty() const;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ListMeta {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;
  bool empty() const;
};
// NOLINTEND(readability-identifier-naming)

nlohmann::json ToJson(const ObjectMeta& m);
nlohmann::json ToJson(const ListMeta& m);
Result<ObjectMeta> DecodeObjectMeta(const nlohmann::json& j);
Result<ListMeta> DecodeListMeta(const nlohmann::json& j);

}  // namespace enactor::api
