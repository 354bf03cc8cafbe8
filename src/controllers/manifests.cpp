#include "controllers/manifests.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "common/gofmt.h"
#include "common/json.h"
#include "kube/object_client.h"
#include "kube/yaml.h"

namespace enactor::controllers {

using nlohmann::json;
namespace names = enactorsdk;

namespace {

std::string ObjectKey(const json& obj) {
  std::string kind = obj.is_object() && obj.contains("kind") && obj["kind"].is_string() ? obj["kind"].get<std::string>() : "";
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
Result<json> DecodeDocument(std::string_view doc, size_t quoteLimit) {
  auto j = kube::YamlToJson(doc);
  if (!j.ok()) return j.error();
  if (auto s = kube::CheckUnstructured(*j); !s.ok()) return kube::CheckUnstructured(RedactSecret(*j), quoteLimit).error();
  return *j;
}

void AddError(const names::EnactorRDEManager& m, const log::Logger& logger, const char* name,
              const std::string& resourceName, const std::string& detail) {
  if (auto s = m.AddToErrorSet(name, "", resourceName, detail); !s.ok()) {
    logger.Error(s.error(), "Unable to add error into [ENACTOR.ErrorSets in RDE]", {{"Error", name}});
  }
}

void RemoveError(const names::EnactorRDEManager& m, const log::Logger& logger, const char* name,
                 const std::string& resourceName) {
  if (auto s = m.RemoveFromErrorSet(name, "", resourceName); !s.ok()) {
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

}  // namespace

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IsSecretKind(const json& obj) { return EqualsIgnoreCase(Kind(obj), "Secret"); }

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

Result<std::vector<json>> getObjectsFromYamlString(std::string_view yamlText, const log::Logger& logger,
                                                   size_t quoteLimit) {
  std::vector<json> objects;
  kube::YamlReader reader(yamlText);
  while (true) {
    auto next = reader.Next();
    if (!next.ok()) {
      logger.Error(next.error(), "error encountered while reading Yaml Bytes");
      return Error::WithCause(
          fmt::format("error encountered while reading object: [{}]: [{}]", "", next.error().text()), next.error());
    }
    if (!next->has_value()) return objects;
    const std::string& doc = **next;
    auto obj = DecodeDocument(doc, quoteLimit);
    if (!obj.ok()) {
      logger.Error(obj.error(), "error encountered while parsing Yaml Bytes");
      return Error::WithCause(fmt::format("error encountered while parsing object: [{}]: [{}]",
                                          QuotableYaml(doc, quoteLimit),
                                          obj.error().text()),
                              obj.error());
    }
    objects.push_back(std::move(*obj));
  }
}

Status patchObjectsInYamlStr(const Context& ctx, const kube::Client& client,
                             const names::EnactorRDEManager& rdeManager, const std::string& yamlText,
                             const std::string& sectionName, const std::string& rdeId, const log::Logger& logger,
                             size_t quoteLimit) {
  const std::string section = SectionName(sectionName);
  auto objects = getObjectsFromYamlString(yamlText, logger, quoteLimit);
  if (!objects.ok()) {
    AddError(rdeManager, logger, names::kYamlParseError, section,
             fmt::format("[{}] during parsing Yaml Bytes under section named [{}]", objects.error().text(), section));
    return Error::WithCause(
        fmt::format("error encountered while patching section [{}] from cluster [{}]", section, rdeId),
        objects.error());
  }
  for (const auto& obj : *objects) {
    const std::string key = ObjectKey(obj);
    auto applied = client.Objects().Apply(ctx, obj);
    if (!applied.ok()) {
      logger.Error(applied.error(), fmt::format("Error encountered while patching objects for object [{}]", key));
      AddError(rdeManager, logger, names::kPatchObjectError, key,
               fmt::format("[{}] during patching objects with name [{}]", applied.error().text(), key));
      return Error::Wrap(fmt::format("Error patching capi object [{}] under section [{}] via SSA; rdeId: [{}]",
                                     FormatObject(obj), section, rdeId),
                         applied.error());
    }
    RemoveError(rdeManager, logger, names::kPatchObjectError, key);
    RemoveError(rdeManager, logger, names::kYamlParseError, section);
    logger.Info(fmt::format("Applied the patch of the object [{}] under section: [{}]", Kind(obj), section),
                {{"object", enactor::json::Encode(RedactSecret(obj), false)}});
  }
  AddSuccessEvent(rdeManager, logger, section,
                  fmt::format("Patch all the objects under section named [{}] successfully", section));
  return OkStatus();
}

Status createObjectsInYaml(const Context& ctx, const kube::Client& client,
                           const names::EnactorRDEManager& rdeManager, const std::string& yamlText,
                           const std::string& sectionName, const std::string& rdeId, const std::string& verb,
                           const std::string& valueType, std::int32_t sequence, const log::Logger& logger,
                           size_t quoteLimit) {
  const std::string section = SectionName(sectionName);
  const std::string where = fmt::format("section '{}' (Verb: {}, ValueType: {}, Sequence: {})", section, verb,
                                        valueType, sequence);
  kube::YamlReader reader(yamlText);
  while (true) {
    auto next = reader.Next();
    if (!next.ok()) {
      logger.Error(next.error(), "error encountered while reading object for " + where);
      AddError(rdeManager, logger, names::kYamlParseError, section,
               fmt::format("[{}] during parsing Yaml Bytes under {}", next.error().text(), where));
      return Error::Wrap(
          fmt::format("Error reading object under section [{}] of rdeId [{}]; yaml object: [{}]", section, rdeId, ""),
          next.error());
    }
    if (!next->has_value()) break;
    const std::string& doc = **next;
    auto obj = DecodeDocument(doc, quoteLimit);
    if (!obj.ok()) {
      logger.Error(obj.error(), "error encountered while parsing Yaml Bytes for " + where);
      AddError(rdeManager, logger, names::kYamlParseError, section,
               fmt::format("[{}] during parsing Yaml Bytes under {}", obj.error().text(), where));
      return Error::Wrap(fmt::format("Error decoding CAPI object under section [{}] of rdeId [{}] into unstructured "
                                     "format; capi yaml object : [{}] ",
                                     section, rdeId, QuotableYaml(doc, quoteLimit)),
                         obj.error());
    }
    const std::string key = ObjectKey(*obj);
    auto created = client.Objects().Create(ctx, *obj);
    if (!created.ok()) {
      logger.Error(created.error(), "Error encountered while creating objects for " + where);
      AddError(rdeManager, logger, names::kCreateObjectError, key,
               fmt::format("[{}] during creating objects  for {}", created.error().text(), where));
      return Error::Wrap(fmt::format("Error creating capi object [{}] from section [{}] via SSA; rdeId: [{}]",
                                     FormatObject(*obj), section, rdeId),
                         created.error());
    }
    RemoveError(rdeManager, logger, names::kCreateObjectError, key);
    RemoveError(rdeManager, logger, names::kYamlParseError, section);
    logger.Info(fmt::format("Created the object [{}] in {}", Kind(*obj), where), {{"object", LoggableYaml(doc)}});
  }
  AddSuccessEvent(rdeManager, logger, section,
                  fmt::format("Created all the objects under section named [{}] successfully", section));
  return OkStatus();
}

Status applyObjectsInCapiYaml(const Context& ctx, const kube::Client& client,
                              const names::EnactorRDEManager& rdeManager, const json& spec, const std::string& rdeId,
                              const log::Logger& logger) {
  auto it = spec.find("capiYaml");
  if (it == spec.end()) return Error("missing section [capiYaml]");
  if (!it->is_string()) return Error("yaml format is not correct");
  const std::string& text = it->get_ref<const std::string&>();
  logger.Info("Retrieved Capi Yaml", {{"capiYaml", LoggableYaml(text)}});
  return patchObjectsInYamlStr(ctx, client, rdeManager, text, "capiYaml", rdeId, logger);
}

Status applyObjectsInYamlSet(const Context& ctx, const kube::Client& client,
                             const names::EnactorRDEManager& rdeManager, const json& spec, const std::string& rdeId,
                             const log::Logger& logger) {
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
  logger.Info("Retrieved Yaml Set", {{"yamlSet", shown}});
  if (!it->is_array()) return Error("yaml format is not correct");
  for (const auto& e : *it) {
    if (!e.is_string()) return Error("yaml format is not correct");
    const std::string& text = e.get_ref<const std::string&>();
    if (text.empty()) {
      logger.Info("YamlSet specified is empty");
      continue;
    }
    if (auto s = patchObjectsInYamlStr(ctx, client, rdeManager, text, "yamlSet", rdeId, logger); !s.ok()) {
      return Error(fmt::format("error occurred while applying yaml [{}]", QuotableYaml(text, kQuoteLimit)));
    }
  }
  return OkStatus();
}

}  // namespace enactor::controllers
