/*
 * Turns DefinedEntity and ModelError records into JSON text and reads them back from JSON or XML.
 * The encoders build the text by hand, so members come out in the order of the code, while the
 * JSON decoders parse a whole tree first and then pick fields from it. Both JSON entity decoders
 * end in EntityFrom and differ only in how that tree is parsed. A decoder that meets an error
 * returns it alone, without a partly filled record. Nothing is kept between calls here; a memo
 * belongs to the caller.
 */
#include "stratum/restclient/defined_entity.h"

#include <fmt/format.h>

#include <cstring>
#include <pugixml.hpp>

#include "common/json.h"

namespace stratumswaggerclient_37_2 {
namespace {

using enactor::Error;
using nlohmann::json;

// The result carries its own quotes and escapes, so callers append it directly as a JSON value.
std::string Str(std::string_view s) { return enactor::json::Encode(json(std::string(s))); }

std::string EncodeRef(const EntityReference& r) {
  std::string out = "{";
  if (!r.Name.empty()) out += "\"name\":" + Str(r.Name);
  // A size above 1 means the name was written after the brace: without a name the result is
  // {"id":"x"}, with no leading comma.
  if (!r.Id.empty()) out += std::string(out.size() > 1 ? "," : "") + "\"id\":" + Str(r.Id);
  return out + "}";
}

// An empty optional means no error, not a missing value: an absent or null member leaves `out` as
// it was.
std::optional<Error> Text(const json& o, const char* key, const char* record, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type string", enactor::json::KindName(*it),
                             record, key));
  }
  *out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> Ref(const json& o, const char* key, std::optional<EntityReference>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into field DefinedEntity.{} of type EntityReference",
                             enactor::json::KindName(*it), key));
  }
  // Filled apart from `out`, which is set only once both members decode. An empty object still
  // gives a reference, written back as {}, while null gives none.
  EntityReference r;
  if (auto e = Text(*it, "name", "EntityReference", &r.Name)) return e;
  if (auto e = Text(*it, "id", "EntityReference", &r.Id)) return e;
  *out = r;
  return std::nullopt;
}

// "ns:id" gives "id". The pointer refers into the node's own name, so it lasts no longer than the
// document.
const char* LocalName(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// Looks at direct children only and takes the first match; a missing element and an empty one both
// give "".
std::string ChildText(const pugi::xml_node& parent, const char* name) {
  for (auto c : parent.children()) {
    if (std::strcmp(LocalName(c), name) == 0) return c.text().as_string();
  }
  return "";
}

// The returned node is a handle into `doc`, so the caller must keep `doc` alive while using it.
enactor::Result<pugi::xml_node> XmlRoot(pugi::xml_document& doc, std::string_view text) {
  auto res = doc.load_buffer(text.data(), text.size());
  if (!res) return Error(fmt::format("XML syntax error: {}", res.description()));
  return doc.document_element();
}

}  // namespace

std::string EncodeDefinedEntity(const DefinedEntity& e) { return EncodeDefinedEntity(e, nullptr); }

std::string EncodeDefinedEntity(const DefinedEntity& e, enactor::json::EncodeMemo* memo) {
  std::string out = "{";
  auto member = [&](const char* key, const std::string& value_json) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value_json;
  };
  if (!e.Id.empty()) member("id", Str(e.Id));
  if (!e.EntityType.empty()) member("entityType", Str(e.EntityType));
  // Written even when empty, unlike the other text members.
  member("name", Str(e.Name));
  if (!e.ExternalId.empty()) member("externalId", Str(e.ExternalId));
  if (!e.Entity.is_object()) {
    member("entity", "null");
  } else {
    // The empty value writes just the key and colon; the document is then appended straight to
    // `out`, without a string in between.
    member("entity", "");
    enactor::json::EncodeAppend(out, e.Entity, memo);
  }
  if (!e.State.empty()) member("state", Str(e.State));
  if (!e.EntityState.empty()) member("entityState", Str(e.EntityState));
  if (e.Owner) member("owner", EncodeRef(*e.Owner));
  if (e.Org) member("org", EncodeRef(*e.Org));
  out += "}\n";
  return out;
}

std::string EncodeModelError(const ModelError& m) {
  std::string out = "{\"minorErrorCode\":" + Str(m.MinorErrorCode) + ",\"message\":" + Str(m.Message);
  if (!m.StackTrace.empty()) out += ",\"stackTrace\":" + Str(m.StackTrace);
  return out + "}\n";
}

namespace {

enactor::Result<DefinedEntity> EntityFrom(enactor::Result<json> j) {
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into value of type DefinedEntity", enactor::json::KindName(*j)));
  }
  DefinedEntity e;
  // All eight calls run before the loop starts, so the list order decides which error is reported:
  // with both id and name of the wrong kind, the one for id.
  for (auto err :
       {Text(*j, "id", "DefinedEntity", &e.Id), Text(*j, "entityType", "DefinedEntity", &e.EntityType),
        Text(*j, "name", "DefinedEntity", &e.Name), Text(*j, "externalId", "DefinedEntity", &e.ExternalId),
        Text(*j, "state", "DefinedEntity", &e.State), Text(*j, "entityState", "DefinedEntity", &e.EntityState),
        Ref(*j, "owner", &e.Owner), Ref(*j, "org", &e.Org)}) {
    if (err) return *err;
  }
  if (auto it = j->find("entity"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Error(
          fmt::format("json: cannot unmarshal {} into field DefinedEntity.entity of type map[string]interface {{}}",
                      enactor::json::KindName(*it)));
    }
    e.Entity = std::move(*it);
  }
  return e;
}

}  // namespace

enactor::Result<DefinedEntity> DecodeDefinedEntityJson(std::string_view text) {
  return EntityFrom(enactor::json::Parse(text));
}

enactor::Result<DefinedEntity> DecodeDefinedEntityJson(std::string_view text, json reuse_entity,
                                                       enactor::json::EncodeMemo* memo) {
  // The old document is wrapped under "entity" so that it sits where the new text holds its own.
  json reuse = json::object();
  reuse.emplace("entity", std::move(reuse_entity));
  return EntityFrom(enactor::json::ParseReusing(text, std::move(reuse), memo));
}

enactor::Result<ModelError> DecodeModelErrorJson(std::string_view text) {
  auto j = enactor::json::Parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type ModelError", enactor::json::KindName(*j)));
  }
  ModelError m;
  for (auto err :
       {Text(*j, "minorErrorCode", "ModelError", &m.MinorErrorCode), Text(*j, "message", "ModelError", &m.Message),
        Text(*j, "stackTrace", "ModelError", &m.StackTrace)}) {
    if (err) return *err;
  }
  return m;
}

// Missing elements are no error here, and Owner and Org stay unset.
enactor::Result<DefinedEntity> DecodeDefinedEntityXml(std::string_view text) {
  pugi::xml_document doc;
  auto root = XmlRoot(doc, text);
  if (!root.ok()) return root.error();
  DefinedEntity e;
  e.Id = ChildText(*root, "id");
  e.EntityType = ChildText(*root, "entityType");
  e.Name = ChildText(*root, "name");
  e.ExternalId = ChildText(*root, "externalId");
  e.State = ChildText(*root, "state");
  e.EntityState = ChildText(*root, "entityState");
  return e;
}

enactor::Result<ModelError> DecodeModelErrorXml(std::string_view text) {
  pugi::xml_document doc;
  auto root = XmlRoot(doc, text);
  if (!root.ok()) return root.error();
  ModelError m;
  // The attribute wins; the child element's text serves only when the attribute is absent.
  m.MinorErrorCode = root->attribute("minorErrorCode").as_string(ChildText(*root, "minorErrorCode").c_str());
  m.Message = root->attribute("message").as_string(ChildText(*root, "message").c_str());
  m.StackTrace = root->attribute("stackTrace").as_string(ChildText(*root, "stackTrace").c_str());
  return m;
}

}  // namespace stratumswaggerclient_37_2
