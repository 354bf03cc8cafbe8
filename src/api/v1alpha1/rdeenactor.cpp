#include "api/v1alpha1/rdeenactor.h"

#include <fmt/format.h>

#include "common/json.h"

namespace enactor::api::v1alpha1 {
namespace {

using nlohmann::json;

Error Wrong(const std::string& field, const json& v, const char* want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", enactor::json::KindName(v), field, want));
}

std::optional<Error> Str(const json& o, const char* key, const std::string& field, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Wrong(field, *it, "string");
  *out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> DecodeSpec(const json& j, RDEEnactorSpec* s) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return Wrong("RDEEnactor.spec", j, "RDEEnactorSpec");
  for (auto e : {Str(j, "rdeId", "RDEEnactor.spec.rdeId", &s->RDEId), Str(j, "site", "RDEEnactor.spec.site", &s->Site),
                 Str(j, "org", "RDEEnactor.spec.org", &s->Org),
                 Str(j, "serviceAccountName", "RDEEnactor.spec.serviceAccountName", &s->ServiceAccountName)}) {
    if (e) return e;
  }
  if (auto su = j.find("suspend"); su != j.end() && !su->is_null()) {
    if (!su->is_boolean()) return Wrong("RDEEnactor.spec.suspend", *su, "bool");
    s->Suspend = su->get<bool>();
  }
  auto uc = j.find("userContext");
  if (uc == j.end() || uc->is_null()) return std::nullopt;
  if (!uc->is_object()) return Wrong("RDEEnactor.spec.userContext", *uc, "UserCredentialsContextSecret");
  auto ref = uc->find("secretRef");
  if (ref == uc->end() || ref->is_null()) return std::nullopt;
  if (!ref->is_object()) return Wrong("RDEEnactor.spec.userContext.secretRef", *ref, "SecretReference");
  SecretReference r;
  for (auto e : {Str(*ref, "name", "RDEEnactor.spec.userContext.secretRef.name", &r.Name),
                 Str(*ref, "namespace", "RDEEnactor.spec.userContext.secretRef.namespace", &r.Namespace)}) {
    if (e) return e;
  }
  s->UserCredentialsContextSecret.SecretRef = r;
  return std::nullopt;
}

}  // namespace

GroupVersionKind KindRDEEnactor() { return {kGroup, kVersion, kKind}; }
GroupVersionKind KindRDEEnactorList() { return {kGroup, kVersion, "RDEEnactorList"}; }

json ToJson(const RDEEnactor& e) {
  json o = json::object();
  if (!e.Type.APIVersion.empty()) o["apiVersion"] = e.Type.APIVersion;
  if (!e.Type.Kind.empty()) o["kind"] = e.Type.Kind;
  if (!e.ObjectMeta.empty()) o["metadata"] = ToJson(e.ObjectMeta);
  json spec = {{"rdeId", e.Spec.RDEId}, {"site", e.Spec.Site}, {"org", e.Spec.Org}};
  json uc = json::object();
  if (const auto& ref = e.Spec.UserCredentialsContextSecret.SecretRef) {
    json r = json::object();
    if (!ref->Name.empty()) r["name"] = ref->Name;
    if (!ref->Namespace.empty()) r["namespace"] = ref->Namespace;
    uc["secretRef"] = r;
  }
  spec["userContext"] = uc;
  if (e.Spec.Suspend) spec["suspend"] = true;
  if (!e.Spec.ServiceAccountName.empty()) spec["serviceAccountName"] = e.Spec.ServiceAccountName;
  o["spec"] = spec;
  o["status"] = json::object();
  return o;
}

json ToJson(const RDEEnactorList& l) {
  json o = json::object();
  if (!l.Type.APIVersion.empty()) o["apiVersion"] = l.Type.APIVersion;
  if (!l.Type.Kind.empty()) o["kind"] = l.Type.Kind;
  if (!l.ListMeta.empty()) o["metadata"] = ToJson(l.ListMeta);
  json items = json::array();
  for (const auto& i : l.Items) items.push_back(ToJson(i));
  o["items"] = items;
  return o;
}

Result<RDEEnactor> DecodeRDEEnactor(const json& j) {
  RDEEnactor e;
  if (!j.is_object()) return Wrong("RDEEnactor", j, "RDEEnactor");
  for (auto err : {Str(j, "apiVersion", "RDEEnactor.apiVersion", &e.Type.APIVersion),
                   Str(j, "kind", "RDEEnactor.kind", &e.Type.Kind)}) {
    if (err) return *err;
  }
  if (auto m = j.find("metadata"); m != j.end()) {
    auto meta = DecodeObjectMeta(*m);
    if (!meta.ok()) return meta.error();
    e.ObjectMeta = std::move(*meta);
  }
  if (auto s = j.find("spec"); s != j.end()) {
    if (auto err = DecodeSpec(*s, &e.Spec)) return *err;
  }
  return e;
}

Result<RDEEnactorList> DecodeRDEEnactorList(const json& j) {
  RDEEnactorList l;
  if (!j.is_object()) return Wrong("RDEEnactorList", j, "RDEEnactorList");
  for (auto err : {Str(j, "apiVersion", "RDEEnactorList.apiVersion", &l.Type.APIVersion),
                   Str(j, "kind", "RDEEnactorList.kind", &l.Type.Kind)}) {
    if (err) return *err;
  }
  if (auto m = j.find("metadata"); m != j.end()) {
    auto meta = DecodeListMeta(*m);
    if (!meta.ok()) return meta.error();
    l.ListMeta = std::move(*meta);
  }
  if (auto items = j.find("items"); items != j.end() && !items->is_null()) {
    if (!items->is_array()) return Wrong("RDEEnactorList.items", *items, "[]RDEEnactor");
    for (const auto& item : *items) {
      auto e = DecodeRDEEnactor(item);
      if (!e.ok()) return e.error();
      l.Items.push_back(std::move(*e));
    }
  }
  return l;
}

Result<RDEEnactor> DecodeRDEEnactorText(std::string_view text) {
  auto j = enactor::json::Parse(text);
  if (!j.ok()) return j.error();
  return DecodeRDEEnactor(*j);
}

}  // namespace enactor::api::v1alpha1
