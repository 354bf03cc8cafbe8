/*
 * Converts Kubernetes object and list metadata between JSON and structs, and splits and joins
 * apiVersion strings. Decoding goes through small typed readers that treat a missing or null key
 * as unset and report a wrong type as an error, which the decoders pass on to their caller.
 * Encoding leaves out empty values, so a round trip need not give the same JSON: an explicit
 * "labels": {} is gone afterwards.
 */
#include "api/meta.h"

#include <fmt/format.h>

#include <tuple>

#include "common/json.h"

namespace enactor::api {

// The core group is the empty string and takes no slash: "v1", against "apps/v1" for a named
// group.
std::string GroupVersionKind::ApiVersion() const { return Group.empty() ? Version : Group + "/" + Version; }

// Versions compare as plain text, so within one group "v10" sorts before "v2".
bool GroupVersionKind::operator<(const GroupVersionKind& o) const {
  return std::tie(Group, Version, Kind) < std::tie(o.Group, o.Version, o.Kind);
}

// Splits at the first slash and never fails: "apps/v1" gives group "apps" and version "v1", "v1"
// gives an empty group, and "a/b/c" gives version "b/c".
GroupVersionKind FromApiVersionKind(std::string_view api_version, std::string_view kind) {
  GroupVersionKind gvk;
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) {
    gvk.Version = std::string(api_version);
  } else {
    gvk.Group = std::string(api_version.substr(0, slash));
    gvk.Version = std::string(api_version.substr(slash + 1));
  }
  gvk.Kind = std::string(kind);
  return gvk;
}
namespace {

using nlohmann::json;

// The message follows the wording of Go's encoding/json and names only the kind of the value, not
// its content.
Error Wrong(const char* field, const json& v, const char* want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", enactor::json::KindName(v), field, want));
}

// Leaves *out as it was when the key is missing or null, so the caller's default stands; nullopt
// means no error.
std::optional<Error> Str(const json& o, const char* key, const char* field, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Wrong(field, *it, "string");
  *out = it->get<std::string>();
  return std::nullopt;
}

// A number written with a fraction is refused even when it is whole: 3 passes, 3.0 does not.
std::optional<Error> Int(const json& o, const char* key, const char* field, std::optional<std::int64_t>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) return Wrong(field, *it, "int64");
  *out = it->get<std::int64_t>();
  return std::nullopt;
}

// A null map is accepted, but a null value inside it is an error. Entries read before a bad one
// stay in *out; DecodeObjectMeta then returns the error instead of the struct.
std::optional<Error> StrMap(const json& o, const char* key, const char* field,
                            std::map<std::string, std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return Wrong(field, *it, "map[string]string");
  for (auto i = it->begin(); i != it->end(); ++i) {
    if (!i.value().is_string()) return Wrong(field, i.value(), "string");
    (*out)[i.key()] = i.value().get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Generation 0 counts as unset, as in ToJson. The two raw JSON members must be null here, so even
// an empty array makes the result false.
bool ObjectMeta::empty() const {
  return Name.empty() && GenerateName.empty() && Namespace.empty() && SelfLink.empty() && UID.empty() &&
         ResourceVersion.empty() && Generation == 0 && CreationTimestamp.empty() && !DeletionTimestamp &&
         !DeletionGracePeriodSeconds && Labels.empty() && Annotations.empty() && OwnerReferences.is_null() &&
         Finalizers.empty() && ManagedFields.is_null();
}

bool ListMeta::empty() const {
  return SelfLink.empty() && ResourceVersion.empty() && Continue.empty() && !RemainingItemCount;
}

json ToJson(const ObjectMeta& m) {
  json o = json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("name", m.Name);
  put("generateName", m.GenerateName);
  put("namespace", m.Namespace);
  put("selfLink", m.SelfLink);
  put("uid", m.UID);
  put("resourceVersion", m.ResourceVersion);
  if (m.Generation != 0) o["generation"] = m.Generation;
  put("creationTimestamp", m.CreationTimestamp);
  if (m.DeletionTimestamp) o["deletionTimestamp"] = *m.DeletionTimestamp;
  // This is an optional, so a grace period of 0 is written, whereas a generation of 0 is dropped.
  if (m.DeletionGracePeriodSeconds) o["deletionGracePeriodSeconds"] = *m.DeletionGracePeriodSeconds;
  if (!m.Labels.empty()) o["labels"] = m.Labels;
  if (!m.Annotations.empty()) o["annotations"] = m.Annotations;
  // The member is null until a decode sets it; the array test keeps that null out of the output.
  if (m.OwnerReferences.is_array() && !m.OwnerReferences.empty()) o["ownerReferences"] = m.OwnerReferences;
  if (!m.Finalizers.empty()) o["finalizers"] = m.Finalizers;
  if (m.ManagedFields.is_array() && !m.ManagedFields.empty()) o["managedFields"] = m.ManagedFields;
  return o;
}

json ToJson(const ListMeta& m) {
  json o = json::object();
  if (!m.SelfLink.empty()) o["selfLink"] = m.SelfLink;
  if (!m.ResourceVersion.empty()) o["resourceVersion"] = m.ResourceVersion;
  if (!m.Continue.empty()) o["continue"] = m.Continue;
  if (m.RemainingItemCount) o["remainingItemCount"] = *m.RemainingItemCount;
  return o;
}

Result<ObjectMeta> DecodeObjectMeta(const json& j) {
  ObjectMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Wrong("ObjectMeta", j, "ObjectMeta");
  std::optional<std::int64_t> gen;
  std::string del;
  // The braced list runs every reader, left to right, before the loop looks at any result. With
  // both name and labels of the wrong type, the error returned is the one for metadata.name.
  for (auto e :
       {Str(j, "name", "metadata.name", &m.Name), Str(j, "generateName", "metadata.generateName", &m.GenerateName),
        Str(j, "namespace", "metadata.namespace", &m.Namespace), Str(j, "selfLink", "metadata.selfLink", &m.SelfLink),
        Str(j, "uid", "metadata.uid", &m.UID),
        Str(j, "resourceVersion", "metadata.resourceVersion", &m.ResourceVersion),
        Str(j, "creationTimestamp", "metadata.creationTimestamp", &m.CreationTimestamp),
        Str(j, "deletionTimestamp", "metadata.deletionTimestamp", &del),
        Int(j, "generation", "metadata.generation", &gen),
        Int(j, "deletionGracePeriodSeconds", "metadata.deletionGracePeriodSeconds", &m.DeletionGracePeriodSeconds),
        StrMap(j, "labels", "metadata.labels", &m.Labels),
        StrMap(j, "annotations", "metadata.annotations", &m.Annotations)}) {
    if (e) return *e;
  }
  if (gen) m.Generation = *gen;
  // An empty string is treated as no deletion timestamp, so a decoded object that has one holds
  // non-empty text.
  if (!del.empty()) m.DeletionTimestamp = del;
  if (auto it = j.find("ownerReferences"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Wrong("metadata.ownerReferences", *it, "[]OwnerReference");
    // Kept as raw JSON: only the array itself is checked, not its elements.
    m.OwnerReferences = *it;
  }
  if (auto it = j.find("managedFields"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Wrong("metadata.managedFields", *it, "[]ManagedFieldsEntry");
    m.ManagedFields = *it;
  }
  if (auto it = j.find("finalizers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Wrong("metadata.finalizers", *it, "[]string");
    for (const auto& f : *it) {
      // Unlike the raw arrays, each element is checked here, and a null among them is an error.
      if (!f.is_string()) return Wrong("metadata.finalizers", f, "string");
      m.Finalizers.push_back(f.get<std::string>());
    }
  }
  return m;
}

Result<ListMeta> DecodeListMeta(const json& j) {
  ListMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Wrong("ListMeta", j, "ListMeta");
  // As for objects, all readers run first and the earliest error in this order is returned.
  for (auto e : {Str(j, "selfLink", "metadata.selfLink", &m.SelfLink),
                 Str(j, "resourceVersion", "metadata.resourceVersion", &m.ResourceVersion),
                 Str(j, "continue", "metadata.continue", &m.Continue),
                 Int(j, "remainingItemCount", "metadata.remainingItemCount", &m.RemainingItemCount)}) {
    if (e) return *e;
  }
  return m;
}

}  // namespace enactor::api
