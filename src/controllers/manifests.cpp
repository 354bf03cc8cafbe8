#include "controllers/manifests.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "common/gofmt.h"
#include "common/http/client.h"
#include "common/json.h"
#include "common/strings.h"
#include "kube/api_error.h"
#include "kube/object_client.h"
#include "kube/yaml.h"

namespace enactor::controllers {

using nlohmann::json;
namespace names = enactorsdk;

namespace {

std::string ObjectKey(const json& obj) {
  std::string kind =
      obj.is_object() && obj.contains("kind") && obj["kind"].is_string() ? obj["kind"].get<std::string>() : "";
  std::string name;
  if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
    const json& m = obj["metadata"];
    if (m.contains("name") && m["name"].is_string()) name = m["name"].get<std::string>();
  }
  return kind + "/" + name;
}

std::string Kind(const json& obj) {
  return obj.is_object() && obj.contains("kind") && obj["kind"].is_string() ? obj["kind"].get<std::string>() : "";
}

// A decoded document: a JSON object with a kind. The error of a document without one quotes it
// with Secret values masked and cut to `quoteLimit` bytes.
Result<json> DecodeDocument(std::string_view doc, size_t quote_limit) {
  auto j = kube::YamlToJson(doc);
  if (!j.ok()) return j.error();
  if (auto s = kube::CheckUnstructured(*j); !s.ok())
    return kube::CheckUnstructured(RedactSecret(*j), quote_limit).error();
  return *j;
}

void AddError(const names::EnactorRDEManager& m, const log::Logger& logger, const char* name,
              const std::string& resource_name, const std::string& detail) {
  if (auto s = m.AddToErrorSet(name, "", resource_name, detail); !s.ok()) {
    logger.Error(s.error(), "Unable to add error into [ENACTOR.ErrorSets in RDE]", {{"Error", name}});
  }
}

void RemoveError(const names::EnactorRDEManager& m, const log::Logger& logger, const char* name,
                 const std::string& resource_name) {
  if (auto s = m.RemoveFromErrorSet(name, "", resource_name); !s.ok()) {
    logger.Error(s.error(), "Unable to remove error from [ENACTOR.ErrorSets in RDE]", {{"Error", name}});
  }
}

void AddSuccessEvent(const names::EnactorRDEManager& m, const log::Logger& logger, const std::string& section,
                     const std::string& detail) {
  if (auto s = m.AddToEventSet(names::kPatchSuccessEvent, "", section, detail); !s.ok()) {
    logger.Error(s.error(), "Unable to add event into [ENACTOR.Events in RDE]", {{"Event", names::kPatchSuccessEvent}});
  }
}

std::string SectionName(const std::string& s) { return s.empty() ? "unnamed operation" : s; }

bool IsCustomResourceDefinition(const json& obj) {
  if (Kind(obj) != "CustomResourceDefinition") return false;
  auto v = obj.find("apiVersion");
  return v != obj.end() && v->is_string() && v->get_ref<const std::string&>().rfind("apiextensions.k8s.io/", 0) == 0;
}

const json& Field(const json& obj, std::initializer_list<const char*> path) {
  static const json kNone;
  const json* at = &obj;
  for (const char* k : path) {
    if (!at->is_object()) return kNone;
    auto it = at->find(k);
    if (it == at->end()) return kNone;
    at = &*it;
  }
  return *at;
}

std::string Text(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

bool IsEstablished(const json& crd) {
  const json& conditions = Field(crd, {"status", "conditions"});
  if (!conditions.is_array()) return false;
  for (const auto& c : conditions) {
    if (Text(Field(c, {"type"})) == "Established" && Text(Field(c, {"status"})) == "True") return true;
  }
  return false;
}

// The version objects of the CRD's kind are written in: the storage version, else the first
// served one (spec.version in the older form).
std::string ServedVersion(const json& crd) {
  const json& versions = Field(crd, {"spec", "versions"});
  std::string first;
  if (versions.is_array()) {
    for (const auto& v : versions) {
      if (Field(v, {"served"}) == false) continue;
      if (first.empty()) first = Text(Field(v, {"name"}));
      if (Field(v, {"storage"}) == true) return Text(Field(v, {"name"}));
    }
  }
  return first.empty() ? Text(Field(crd, {"spec", "version"})) : first;
}

// Polls the CRD until it is Established and the RESTMapper resolves its kind; the error says
// what was still missing when `until` passed, `ctx` ended or `wait.stop` ended.
Status AwaitCrdServed(const Context& ctx, const Client& client, const json& crd, const CrdWait& wait,
                      Context::Clock::time_point until_time) {
  static const kube::GroupVersionResource kCrds{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  const std::string name = Text(Field(crd, {"metadata", "name"}));
  const std::string api_version = Text(Field(crd, {"spec", "group"})) + "/" + ServedVersion(crd);
  const std::string kind = Text(Field(crd, {"spec", "names", "kind"}));
  if (wait.stop.Done()) return Error("the process is stopping");
  if (Context::Clock::now() >= until_time) {
    return Error(fmt::format("the wait for the text's CustomResourceDefinitions reached its limit of {}",
                             FormatDuration(wait.limit)));
  }
  Context until = ctx.WithDeadline(until_time);
  // Sleeps between polls end early when the process is asked to stop.
  Context nap = wait.stop.WithDeadline(until_time);
  while (true) {
    std::string missing;
    auto got = client.Rest().Get(until, kCrds, "", name);
    if (!got.ok()) {
      missing = got.error().text();
    } else if (!IsEstablished(*got)) {
      missing = "not Established";
    } else {
      auto mapped = client.GetRESTMapper().MappingFor(until, api_version, kind);
      if (mapped.ok()) return OkStatus();
      missing = mapped.error().text();
    }
    if (until.Done() || !nap.SleepFor(wait.poll) || until.Done()) return Error(missing);
  }
}

}  // namespace

namespace {

bool IsSecretKind(const json& obj) { return EqualFold(Kind(obj), "Secret"); }

// A list object ("List", "SecretList", ...) whose items are objects of their own.
bool IsListKind(const json& obj) {
  std::string kind = Kind(obj);
  return kind.size() >= 4 && kind.compare(kind.size() - 4, 4, "List") == 0;
}

// Calls `visit` on the object and, for list objects, on every item at any depth (no recursion:
// the nesting comes from outside).
template <typename J, typename F>
void ForEachObject(J& root, F visit) {
  std::vector<J*> todo{&root};
  while (!todo.empty()) {
    J* o = todo.back();
    todo.pop_back();
    if (!o->is_object()) continue;
    visit(*o);
    auto items = o->find("items");
    if (items != o->end() && items->is_array() && IsListKind(*o)) {
      for (auto& item : *items) todo.push_back(&item);
    }
  }
}

bool HoldsSecret(const json& obj) {
  bool found = false;
  ForEachObject(obj, [&](const json& o) { found = found || IsSecretKind(o); });
  return found;
}

// Whether a text could spell a Secret in any YAML or JSON style: the word in any case, or an
// escape or binary scalar that could hide it.
bool MayHoldSecret(std::string_view text) {
  static const RE2 kHint(R"((?i)secret|binary|\\[xuU\r\n])");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kHint);
}

std::string Withheld(std::string_view text) {
  return fmt::format("<a document of {} bytes that may hold a Secret, not shown>", text.size());
}

}  // namespace

json RedactSecret(const json& obj) {
  if (!HoldsSecret(obj)) return obj;
  json out = obj;
  ForEachObject(out, [](json& o) {
    if (!IsSecretKind(o)) return;
    for (const char* key : {"data", "stringData"}) {
      auto it = o.find(key);
      if (it == o.end() || !it->is_object()) continue;
      for (auto& [k, v] : it->items()) {
        (void)k;
        v = "***";
      }
    }
  });
  return out;
}

std::string QuotableYaml(std::string_view text, size_t limit) {
  if (MayHoldSecret(text)) return Withheld(text);
  return CutText(text, limit);
}

std::string LoggableYaml(std::string_view text) {
  if (!MayHoldSecret(text)) return std::string(text);
  auto docs = kube::SplitYamlDocuments(text);
  if (!docs.ok()) return Withheld(text);
  std::string out;
  bool masked = false;
  for (const auto& d : *docs) {
    auto obj = kube::YamlToJson(d);
    if (!obj.ok()) return Withheld(text);
    if (HoldsSecret(*obj)) masked = true;
    out += (out.empty() ? "" : "\n---\n") + enactor::json::Encode(RedactSecret(*obj), false);
  }
  return masked ? out : std::string(text);
}

std::string FormatObject(const json& obj) {
  return "&{" + CutText(enactor::json::GoValue(RedactSecret(obj)), kQuoteLimit) + "}";
}

Result<std::vector<json>> getObjectsFromYamlString(std::string_view yaml_text, const log::Logger& logger,
                                                   size_t quote_limit) {
  std::vector<json> objects;
  kube::YamlReader reader(yaml_text);
  while (true) {
    auto next = reader.Next();
    if (!next.ok()) {
      logger.Error(next.error(), "error encountered while reading Yaml Bytes");
      return Error::WithCause(
          fmt::format("error encountered while reading object: [{}]: [{}]", "", next.error().text()), next.error());
    }
    if (!next->has_value()) return objects;
    const std::string& doc = **next;
    auto obj = DecodeDocument(doc, quote_limit);
    if (!obj.ok()) {
      logger.Error(obj.error(), "error encountered while parsing Yaml Bytes");
      return Error::WithCause(fmt::format("error encountered while parsing object: [{}]: [{}]",
                                          QuotableYaml(doc, quote_limit), obj.error().text()),
                              obj.error());
    }
    objects.push_back(std::move(*obj));
  }
}

ManifestApplier::ManifestApplier(const Client& client, const names::EnactorRDEManager& rde_manager, std::string rde_id,
                                 const log::Logger& logger, CrdWait wait)
    : client_(client), rde_manager_(rde_manager), rde_id_(std::move(rde_id)), logger_(logger), wait_(std::move(wait)) {}

void ManifestApplier::Unreadable(const std::string& section, const std::string& detail) const {
  AddError(rde_manager_, logger_, names::kYamlParseError, section, detail);
}

Status ManifestApplier::Put(const Context& ctx, const json& obj, const std::string& section, const Write& w,
                            const std::function<Result<json>()>& write,
                            const std::function<std::string()>& wrapped) const {
  AwaitPendingCrds(ctx);
  const std::string key = ObjectKey(obj);
  auto written = write();
  if (!written.ok()) {
    logger_.Error(written.error(), w.failure_log);
    AddError(rde_manager_, logger_, w.error_name, key, fmt::format("[{}] {}", written.error().text(), w.failure_where));
    return Error::Wrap(wrapped(), written.error());
  }
  if (IsCustomResourceDefinition(obj)) pending_crds_.push_back(obj);
  RemoveError(rde_manager_, logger_, w.error_name, key);
  RemoveError(rde_manager_, logger_, names::kYamlParseError, section);
  if (sink_) sink_->push_back({section, std::move(*written)});
  return OkStatus();
}

void ManifestApplier::StartText() const {
  pending_crds_.clear();
  wait_until_.reset();
}

void ManifestApplier::AwaitPendingCrds(const Context& ctx) const {
  if (!pending_crds_.empty() && !wait_until_) wait_until_ = Context::Clock::now() + wait_.limit;
  for (const json& crd : pending_crds_) {
    auto served = AwaitCrdServed(ctx, client_, crd, wait_, *wait_until_);
    if (!served.ok()) {
      logger_.Info(fmt::format("The CustomResourceDefinition [{}] is not served yet; going on with the next object",
                               ObjectKey(crd)),
                   {{"reason", served.error().text()}});
    }
  }
  pending_crds_.clear();
}

Status ManifestApplier::Apply(const Context& ctx, const std::string& yaml_text, const std::string& section_name,
                              size_t quote_limit) const {
  const std::string section = SectionName(section_name);
  auto objects = getObjectsFromYamlString(yaml_text, logger_, quote_limit);
  if (!objects.ok()) {
    Unreadable(section,
               fmt::format("[{}] during parsing Yaml Bytes under section named [{}]", objects.error().text(), section));
    return Error::WithCause(
        fmt::format("error encountered while patching section [{}] from cluster [{}]", section, rde_id_),
        objects.error());
  }
  StartText();
  for (const auto& obj : *objects) {
    const std::string key = ObjectKey(obj);
    Write w{names::kPatchObjectError, fmt::format("Error encountered while patching objects for object [{}]", key),
            fmt::format("during patching objects with name [{}]", key)};
    auto s = Put(
        ctx, obj, section, w, [&] { return client_.Objects().Apply(ctx, obj); },
        [&] {
          return fmt::format("Error patching capi object [{}] under section [{}] via SSA; rdeId: [{}]",
                             FormatObject(obj), section, rde_id_);
        });
    if (!s.ok()) {
      pending_crds_.clear();
      return s;
    }
    logger_.Info(fmt::format("Applied the patch of the object [{}] under section: [{}]", Kind(obj), section),
                 {{"object", enactor::json::Encode(RedactSecret(obj), false)}});
  }
  pending_crds_.clear();
  AddSuccessEvent(rde_manager_, logger_, section,
                  fmt::format("Patch all the objects under section named [{}] successfully", section));
  return OkStatus();
}

std::string CreatedByMark(const std::string& rde_id, std::int32_t sequence) {
  return rde_id + "/" + std::to_string(sequence);
}

Result<json> ManifestApplier::CreateMarked(const Context& ctx, const json& marked, const std::string& mark) const {
  kube::WriteOptions once;
  once.resend_if_unanswered = false;  // it may have been stored: read back instead
  auto created = client_.Objects().Create(ctx, marked, once);
  if (created.ok()) return created;
  // Already there, or sent without an answer: when the object in the cluster carries this
  // operation's mark, an earlier attempt of the operation made it (or this one did, and its
  // answer was lost).
  const bool exists = kube::IsAlreadyExists(created.error());
  const bool unanswered = created.error().detail<http::SentUnanswered>() != nullptr;
  if (!exists && !unanswered) return created;
  const json* meta = marked.contains("metadata") ? &marked["metadata"] : nullptr;
  auto text = [](const json* o, const char* key) {
    if (o == nullptr || !o->is_object()) return std::string();
    auto it = o->find(key);
    return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string name = text(meta, "name");
  if (name.empty()) return created;
  auto found =
      client_.Objects().Get(ctx, text(&marked, "apiVersion"), text(&marked, "kind"), text(meta, "namespace"), name);
  if (!found.ok()) {
    // Sent without an answer and not stored: it never reached the server's store (a
    // connection closed while idle, say), so it goes once more.
    if (unanswered && kube::IsNotFound(found.error())) return client_.Objects().Create(ctx, marked, once);
    return created;
  }
  if (!found->is_object()) return created;
  const json* notes = nullptr;
  if (auto m = found->find("metadata"); m != found->end() && m->is_object()) {
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) notes = &*a;
  }
  if (text(notes, kCreatedByAnnotation) != mark) return created;
  logger_.Info(fmt::format("The object [{}] was already created by this operation (an earlier attempt was cut short)",
                           ObjectKey(marked)));
  return found;
}

Status ManifestApplier::Create(const Context& ctx, const std::string& yaml_text, const rde::OperationSpec& op,
                               size_t quote_limit) const {
  const std::string section = SectionName(op.Name);
  const std::string where =
      fmt::format("section '{}' (Verb: {}, ValueType: {}, Sequence: {})", section, op.Verb, op.ValueType, op.Sequence);
  const std::string mark = CreatedByMark(rde_id_, op.Sequence);
  StartText();
  kube::YamlReader reader(yaml_text);
  while (true) {
    auto next = reader.Next();
    if (!next.ok()) {
      logger_.Error(next.error(), "error encountered while reading object for " + where);
      Unreadable(section, fmt::format("[{}] during parsing Yaml Bytes under {}", next.error().text(), where));
      pending_crds_.clear();
      return Error::Wrap(
          fmt::format("Error reading object under section [{}] of rdeId [{}]; yaml object: [{}]", section, rde_id_, ""),
          next.error());
    }
    if (!next->has_value()) break;
    const std::string& doc = **next;
    auto obj = DecodeDocument(doc, quote_limit);
    if (!obj.ok()) {
      logger_.Error(obj.error(), "error encountered while parsing Yaml Bytes for " + where);
      Unreadable(section, fmt::format("[{}] during parsing Yaml Bytes under {}", obj.error().text(), where));
      pending_crds_.clear();
      return Error::Wrap(fmt::format("Error decoding CAPI object under section [{}] of rdeId [{}] into unstructured "
                                     "format; capi yaml object : [{}] ",
                                     section, rde_id_, QuotableYaml(doc, quote_limit)),
                         obj.error());
    }
    Write w{names::kCreateObjectError, "Error encountered while creating objects for " + where,
            "during creating objects  for " + where};
    json marked = *obj;
    if (marked.is_object()) {
      json& meta = marked["metadata"];
      if (meta.is_null()) meta = json::object();
      if (meta.is_object()) {
        json& notes = meta["annotations"];
        if (notes.is_null()) notes = json::object();
        if (notes.is_object()) notes[kCreatedByAnnotation] = mark;
      }
    }
    auto s = Put(
        ctx, *obj, section, w, [&] { return CreateMarked(ctx, marked, mark); },
        [&] {
          return fmt::format("Error creating capi object [{}] from section [{}] via SSA; rdeId: [{}]",
                             FormatObject(*obj), section, rde_id_);
        });
    if (!s.ok()) {
      pending_crds_.clear();
      return s;
    }
    logger_.Info(fmt::format("Created the object [{}] in {}", Kind(*obj), where), {{"object", LoggableYaml(doc)}});
  }
  pending_crds_.clear();
  AddSuccessEvent(rde_manager_, logger_, section,
                  fmt::format("Created all the objects under section named [{}] successfully", section));
  return OkStatus();
}

Status ManifestApplier::ApplyCapiYaml(const Context& ctx, const json& spec) const {
  auto it = spec.find("capiYaml");
  if (it == spec.end()) return Error("missing section [capiYaml]");
  if (!it->is_string()) return Error("yaml format is not correct");
  const std::string& text = it->get_ref<const std::string&>();
  logger_.Info("Retrieved Capi Yaml", {{"capiYaml", LoggableYaml(text)}});
  return Apply(ctx, text, "capiYaml");
}

Status ManifestApplier::ApplyYamlSet(const Context& ctx, const json& spec) const {
  auto it = spec.find("yamlSet");
  if (it == spec.end()) return OkStatus();
  std::string shown;
  if (it->is_array()) {
    json redacted = json::array();
    for (const auto& e : *it) redacted.push_back(e.is_string() ? json(LoggableYaml(e.get<std::string>())) : e);
    shown = enactor::json::Encode(redacted, false);
  } else {
    shown = enactor::json::Encode(*it, false);
  }
  logger_.Info("Retrieved Yaml Set", {{"yamlSet", shown}});
  if (!it->is_array()) return Error("yaml format is not correct");
  for (const auto& e : *it) {
    if (!e.is_string()) return Error("yaml format is not correct");
    const std::string& text = e.get_ref<const std::string&>();
    if (text.empty()) {
      logger_.Info("YamlSet specified is empty");
      continue;
    }
    if (auto s = Apply(ctx, text, "yamlSet"); !s.ok()) {
      return Error(fmt::format("error occurred while applying yaml [{}]", QuotableYaml(text, kQuoteLimit)));
    }
  }
  return OkStatus();
}

}  // namespace enactor::controllers
