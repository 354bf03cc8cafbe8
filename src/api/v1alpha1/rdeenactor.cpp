/*
 * Converts RDEEnactor objects and lists between JSON and their C++ records. Decoding descends from
 * the object to its spec and then to health, prune and userContext, and stops at the first value
 * of the wrong type with an error naming the full field path. The helpers return nullopt for
 * success and write through a pointer, so a field that is absent keeps the default its record was
 * built with. Keys that no decoder asks for are ignored, among them status, which encoding writes
 * as an empty object.
 */
#include "api/v1alpha1/rdeenactor.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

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
  // An absent key and an explicit null are treated alike: *out is left as it was, so the caller's
  // default survives.
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Wrong(field, *it, "string");
  *out = it->get<std::string>();
  return std::nullopt;
}

// A duration as Go writes it ("90s", "5m", "1h30m", "1.5s"); nullopt when it is not one. At
// most 24 hours: a longer health timeout is a mistake.
std::optional<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  // Each round of the loop reads one number and one unit and adds their product in nanoseconds.
  // "1h30m" gives 1 * 3600e9 + 30 * 60e9 = 5.4e12, which is 90 minutes.
  if (text.empty() || text.size() > 64) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    // A sign or a leading letter ends up here, since neither is a digit or a dot; "-5s" is
    // therefore refused.
    if (i == start) return std::nullopt;
    double value = 0;
    try {
      // std::stod throws on text without a digit, such as a lone "."; the catch turns that into
      // nullopt so that no exception leaves the decoder.
      value = std::stod(text.substr(start, i - start));
    } catch (...) {
      return std::nullopt;
    }
    size_t unit_start = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    const std::string unit = text.substr(unit_start, i - unit_start);
    double scale = unit == "ns"   ? 1
                   : unit == "us" ? 1e3
                   : unit == "ms" ? 1e6
                   : unit == "s"  ? 1e9
                   : unit == "m"  ? 60e9
                   : unit == "h"  ? 3600e9
                                  : 0;
    // A number without a unit has an empty unit and so a scale of 0, which refuses "90" and even a
    // plain "0", while "0s" is accepted.
    if (scale == 0) return std::nullopt;
    total += value * scale;
  }
  // Checking the bound before the cast also keeps the double well within the range of int64.
  // Exactly 24h passes, and a fraction of a nanosecond is cut off.
  if (total > 24 * 3600e9) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<Error> Bool(const json& o, const char* key, const std::string& field, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return Wrong(field, *it, "bool");
  *out = it->get<bool>();
  return std::nullopt;
}

std::optional<Error> DecodeHealth(const json& j, HealthSpec* h) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return Wrong("RDEEnactor.spec.health", j, "HealthSpec");
  if (auto e = Bool(j, "enabled", "RDEEnactor.spec.health.enabled", &h->Enabled)) return e;
  std::string timeout;
  if (auto e = Str(j, "timeout", "RDEEnactor.spec.health.timeout", &timeout)) return e;
  // An empty text counts as unset and keeps the default of five minutes.
  if (!timeout.empty()) {
    auto d = ParseDuration(timeout);
    if (!d) {
      return Error(
          fmt::format("RDEEnactor.spec.health.timeout: [{}] is not a duration of at most 24h (such as "
                      "\"90s\" or \"5m\")",
                      enactor::json::Encode(json(timeout))));
    }
    h->Timeout = *d;
  }
  return std::nullopt;
}

std::optional<Error> DecodePrune(const json& j, PruneSpec* p) {
  if (!j.is_object()) return Wrong("RDEEnactor.spec.prune", j, "PruneSpec");
  // Both Bool calls run while the braced list is built, before the loop looks at any result. They
  // run left to right, so when both fields are wrong the error for enabled is the one returned.
  for (auto e : {Bool(j, "enabled", "RDEEnactor.spec.prune.enabled", &p->Enabled),
                 Bool(j, "allowEmpty", "RDEEnactor.spec.prune.allowEmpty", &p->AllowEmpty)}) {
    if (e) return e;
  }
  if (auto m = j.find("maxDeletions"); m != j.end() && !m->is_null()) {
    if (!m->is_number_integer()) return Wrong("RDEEnactor.spec.prune.maxDeletions", *m, "int64");
    // A negative limit is stored as 0, so -3 and 0 mean the same.
    p->MaxDeletions = std::max<std::int64_t>(0, m->get<std::int64_t>());
  }
  if (auto k = j.find("kinds"); k != j.end() && !k->is_null()) {
    if (!k->is_array()) return Wrong("RDEEnactor.spec.prune.kinds", *k, "[]string");
    // The size is checked before any entry is copied; exactly 64 kinds still pass.
    if (k->size() > 64) return Error("RDEEnactor.spec.prune.kinds: more than 64 kinds");
    for (const auto& kind : *k) {
      if (!kind.is_string()) return Wrong("RDEEnactor.spec.prune.kinds", kind, "string");
      p->Kinds.push_back(kind.get<std::string>());
    }
  }
  return std::nullopt;
}

std::optional<Error> DecodeSpec(const json& j, RDEEnactorSpec* s) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return Wrong("RDEEnactor.spec", j, "RDEEnactorSpec");
  // All four fields are read before the first error is looked at, so on failure the spec may
  // already hold some of them. DecodeRDEEnactor drops the whole record in that case.
  for (auto e : {Str(j, "rdeId", "RDEEnactor.spec.rdeId", &s->RDEId), Str(j, "site", "RDEEnactor.spec.site", &s->Site),
                 Str(j, "org", "RDEEnactor.spec.org", &s->Org),
                 Str(j, "serviceAccountName", "RDEEnactor.spec.serviceAccountName", &s->ServiceAccountName)}) {
    if (e) return e;
  }
  if (auto su = j.find("suspend"); su != j.end() && !su->is_null()) {
    if (!su->is_boolean()) return Wrong("RDEEnactor.spec.suspend", *su, "bool");
    s->Suspend = su->get<bool>();
  }
  if (auto h = j.find("health"); h != j.end()) {
    if (auto e = DecodeHealth(*h, &s->Health)) return e;
  }
  // Presence matters here: an absent or null prune leaves s->Prune empty, while "prune": {} sets
  // it to a PruneSpec with its defaults, which is disabled with a limit of 5.
  if (auto p = j.find("prune"); p != j.end() && !p->is_null()) {
    PruneSpec prune;
    if (auto e = DecodePrune(*p, &prune)) return e;
    s->Prune = std::move(prune);
  }
  auto uc = j.find("userContext");
  // The checks from here on end the function early with success, so the decoding of any further
  // spec field has to come before them.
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
  // Reached for an empty secretRef object too, so SecretRef can be set while its name and
  // namespace are both empty.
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
  // nlohmann::json turns a braced list of pairs that each start with a string into an object.
  // These three keys are written even when their values are empty, unlike the optional ones below.
  json spec = {{"rdeId", e.Spec.RDEId}, {"site", e.Spec.Site}, {"org", e.Spec.Org}};
  json uc = json::object();
  if (const auto& ref = e.Spec.UserCredentialsContextSecret.SecretRef) {
    json r = json::object();
    if (!ref->Name.empty()) r["name"] = ref->Name;
    if (!ref->Namespace.empty()) r["namespace"] = ref->Namespace;
    uc["secretRef"] = r;
  }
  // Without a secretRef this is still written, as an empty object, which DecodeSpec reads back as
  // no reference.
  spec["userContext"] = uc;
  if (e.Spec.Suspend) spec["suspend"] = true;
  if (!e.Spec.ServiceAccountName.empty()) spec["serviceAccountName"] = e.Spec.ServiceAccountName;
  // Health is left out when it equals the defaults, since decoding restores them. The timeout is
  // written in seconds whatever unit it was read in: 1500ms becomes "1.5s".
  if (e.Spec.Health.Enabled || e.Spec.Health.Timeout != HealthSpec{}.Timeout) {
    spec["health"] = {{"enabled", e.Spec.Health.Enabled},
                      {"timeout", fmt::format("{}s", std::chrono::duration<double>(e.Spec.Health.Timeout).count())}};
  }
  if (const auto& p = e.Spec.Prune) {
    // The key is written even for a disabled prune, because its mere presence has a meaning of its
    // own.
    spec["prune"] = {{"enabled", p->Enabled}, {"maxDeletions", p->MaxDeletions}, {"allowEmpty", p->AllowEmpty}};
    if (!p->Kinds.empty()) spec["prune"]["kinds"] = p->Kinds;
  }
  o["spec"] = spec;
  o["status"] = json::object();
  return o;
}

json ToJson(const RDEEnactorList& l) {
  json o = json::object();
  if (!l.Type.APIVersion.empty()) o["apiVersion"] = l.Type.APIVersion;
  if (!l.Type.Kind.empty()) o["kind"] = l.Type.Kind;
  if (!l.ListMeta.empty()) o["metadata"] = ToJson(l.ListMeta);
  // Starting from an array makes an empty list encode as [] rather than null.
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
      // One item that fails to decode fails the whole list; no partial list is returned.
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
