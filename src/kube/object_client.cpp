/*
 * Turns operations on generic objects into REST calls. Create, Apply and Update go through Locate,
 * which checks the object and asks the mapper for its resource; Get and Delete are given the kind
 * and ask the mapper directly. A namespace is passed on just for namespaced kinds, so one set on a
 * cluster-scoped object is dropped.
 */
#include "kube/object_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/json.h"
#include "kube/json_fields.h"

namespace enactor::kube {
namespace {

using nlohmann::json;

std::string MetaStr(const json& obj, const char* key) {
  auto m = obj.find("metadata");
  return m == obj.end() ? "" : StringField(*m, key);
}

}  // namespace

// Kind is checked first, so a value that is no object, or lacks both fields, is reported as
// missing its Kind.
Status CheckUnstructured(const json& obj, std::size_t quote_limit) {
  if (!obj.is_object() || StringField(obj, "kind").empty()) {
    return Error(
        fmt::format("Object 'Kind' is missing in '{}'", CutText(enactor::json::Encode(obj, false), quote_limit)));
  }
  if (StringField(obj, "apiVersion").empty()) {
    return Error(
        fmt::format("Object 'apiVersion' is missing in '{}'", CutText(enactor::json::Encode(obj, false), quote_limit)));
  }
  return OkStatus();
}

// A missing name comes back as "" and is no error here: Create does not use it, while RestClient
// refuses it for Apply and Update.
Result<ObjectClient::Target> ObjectClient::Locate(const Context& ctx, const json& obj) {
  if (auto s = CheckUnstructured(obj); !s.ok()) return s.error();
  auto m = mapper_.MappingFor(ctx, StringField(obj, "apiVersion"), StringField(obj, "kind"));
  if (!m.ok()) return m.error();
  Target t{m->resource, m->namespaced ? MetaStr(obj, "namespace") : "", MetaStr(obj, "name")};
  return t;
}

Result<json> ObjectClient::Create(const Context& ctx, const json& obj, const WriteOptions& opts) {
  auto t = Locate(ctx, obj);
  if (!t.ok()) return t.error();
  // The name stays in the body, since a create is posted to the collection.
  return rest_.Create(ctx, t->gvr, t->ns, obj, opts);
}

Result<json> ObjectClient::Apply(const Context& ctx, const json& obj, const ApplyOptions& opts) {
  auto t = Locate(ctx, obj);
  if (!t.ok()) return t.error();
  return rest_.Apply(ctx, t->gvr, t->ns, t->name, obj, opts);
}

Result<json> ObjectClient::Update(const Context& ctx, const json& obj, const WriteOptions& opts) {
  auto t = Locate(ctx, obj);
  if (!t.ok()) return t.error();
  return rest_.Update(ctx, t->gvr, t->ns, t->name, obj, opts);
}

Result<json> ObjectClient::Get(const Context& ctx, const std::string& api_version, const std::string& kind,
                               const std::string& ns, const std::string& name) {
  auto m = mapper_.MappingFor(ctx, api_version, kind);
  if (!m.ok()) return m.error();
  return rest_.Get(ctx, m->resource, m->namespaced ? ns : "", name);
}

Status ObjectClient::Delete(const Context& ctx, const std::string& api_version, const std::string& kind,
                            const std::string& ns, const std::string& name, const DeleteOptions& opts) {
  auto m = mapper_.MappingFor(ctx, api_version, kind);
  if (!m.ok()) return m.error();
  return rest_.Delete(ctx, m->resource, m->namespaced ? ns : "", name, opts);
}

}  // namespace enactor::kube
