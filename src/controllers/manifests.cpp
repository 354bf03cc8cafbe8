#include "controllers/manifests.h"

#include <fmt/format.h>
#include <re2/re2.h>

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

// A decoded document: a JSON object with a kind.
Result<json> DecodeDocument(std::string_view doc) {
  auto j = kube::YamlToJson(doc);
  if (!j.ok()) return j.error();
  if (auto s = kube::CheckUnstructured(*j); !s.ok()) return s.error();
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

json RedactSecret(const json& obj) {
  if (Kind(obj) != "Secret") return obj;
  json out = obj;
  for (const char* key : {"data", "stringData"}) {
    if (out.contains(key) && out[key].is_object()) {
      for (auto& [k, v] : out[key].items()) {
        (void)k;
        v = "***";
      }
    }
  }
  return out;
}

std::string QuotableYaml(std::string_view text) {
  static const RE2 kSecretLine(R"((?m)^\s*["']?kind["']?\s*:\s*["']?Secret["']?\s*(#.*)?$)");
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kSecretLine)) {
    return fmt::format("<a document of {} bytes that may hold a Secret, not shown>", text.size());
  }
  return std::string(text);
}

std::string LoggableYaml(std::string_view text) {
  if (QuotableYaml(text) == text) return std::string(text);
  auto docs = kube::SplitYamlDocuments(text);
  if (!docs.ok()) return QuotableYaml(text);
  std::string out;
  for (const auto& d : *docs) {
    auto obj = kube::YamlToJson(d);
    if (!obj.ok()) return QuotableYaml(text);
    out += (out.empty() ? "" : "\n---\n") + enactor::json::Encode(RedactSecret(*obj), false);
  }
  return out;
}

std::string FormatObject(const json& obj) { return "&{" + enactor::json::GoValue(RedactSecret(obj)) + "}"; }

Result<std::vector<json>> getObjectsFromYamlString(std::string_view yamlText, const log::Logger& logger) {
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
    auto obj = DecodeDocument(doc);
    if (!obj.ok()) {
      logger.Error(obj.error(), "error encountered while parsing Yaml Bytes");
      return Error::WithCause(fmt::format("error encountered while parsing object: [{}]: [{}]", QuotableYaml(doc),
                                          obj.error().text()),
                              obj.error());
    }
    objects.push_back(std::move(*obj));
  }
}

Status patchObjectsInYamlStr(const Context& ctx, const kube::Client& client,
                             const names::EnactorRDEManager& rdeManager, const std::string& yamlText,
                             const std::string& sectionName, const std::string& rdeId, const log::Logger& logger) {
  const std::string section = SectionName(sectionName);
  auto objects = getObjectsFromYamlString(yamlText, logger);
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
                           const std::string& valueType, std::int32_t sequence, const log::Logger& logger) {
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
    auto obj = DecodeDocument(doc);
    if (!obj.ok()) {
      logger.Error(obj.error(), "error encountered while parsing Yaml Bytes for " + where);
      AddError(rdeManager, logger, names::kYamlParseError, section,
               fmt::format("[{}] during parsing Yaml Bytes under {}", obj.error().text(), where));
      return Error::Wrap(fmt::format("Error decoding CAPI object under section [{}] of rdeId [{}] into unstructured "
                                     "format; capi yaml object : [{}] ",
                                     section, rdeId, QuotableYaml(doc)),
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
      return Error(fmt::format("error occurred while applying yaml [{}]", QuotableYaml(text)));
    }
  }
  return OkStatus();
}

}  // namespace enactor::controllers
