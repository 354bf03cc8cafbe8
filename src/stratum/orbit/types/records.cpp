#include "stratum/orbit/types/records.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace orbit::types {
namespace {

using enactor::Status;
using json = nlohmann::json;

const char* LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool Named(const pugi::xml_node& n, const char* local) { return std::strcmp(LocalName(n.name()), local) == 0; }

// Parses an XML body; the document element, or an error when there is none.
enactor::Result<pugi::xml_node> ParseXml(pugi::xml_document& doc, std::string_view body) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    if (r.status == pugi::status_no_document_element) return enactor::Error("EOF");
    return enactor::Error(fmt::format("XML syntax error at offset {}: {}", r.offset, r.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return enactor::Error("EOF");
  return root;
}

std::string Attr(const pugi::xml_node& n, const char* local) {
  for (auto a : n.attributes()) {
    if (std::strcmp(LocalName(a.name()), local) == 0) return a.value();
  }
  return {};
}

std::string ChildText(const pugi::xml_node& n, const char* local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && Named(c, local)) return c.child_value();
  }
  return {};
}

Status ParseInt(const std::string& text, std::int64_t* out) {
  if (text.empty()) return enactor::OkStatus();
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return enactor::Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return enactor::OkStatus();
}

Reference ReadReference(const pugi::xml_node& n) {
  return Reference{Attr(n, "href"), Attr(n, "id"),  Attr(n, "type"),
                   Attr(n, "name"), Attr(n, "rel"), Attr(n, "operationKey")};
}

// Decodes a JSON object and hands it to `fill`; JSON and type errors become Errors.
template <class Fill>
Status DecodeObject(std::string_view body, const char* type_name, Fill fill) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    if (auto st = CheckJson(body); !st.ok()) return st;
  }
  if (!j.is_object()) {
    return enactor::Error(fmt::format("json: cannot unmarshal {} into value of type {}", j.type_name(),
                                      std::string_view(type_name).substr(1)));
  }
  try {
    fill(j);
  } catch (const json::exception& e) {
    return enactor::Error(fmt::format("json: cannot unmarshal into {}: {}", type_name, e.what()));
  }
  return enactor::OkStatus();
}

template <class T>
void Get(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) *out = it->get<T>();
}

}  // namespace

Status CheckJson(std::string_view body) {
  try {
    json parsed = json::parse(body.begin(), body.end());
    (void)parsed;
  } catch (const json::parse_error& e) {
    if (e.byte > body.size() || body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return enactor::Error("unexpected end of JSON input");
    }
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    return enactor::Error(fmt::format("invalid character '{}' at offset {}", body[at], at));
  }
  return enactor::OkStatus();
}

std::string Error::Text() const { return fmt::format("API Error: {}: {}", MajorErrorCode, Message); }

Status Error::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  Message = Attr(*root, "message");
  MinorErrorCode = Attr(*root, "minorErrorCode");
  VendorSpecificErrorCode = Attr(*root, "vendorSpecificErrorCode");
  StackTrace = Attr(*root, "stackTrace");
  return ParseInt(Attr(*root, "majorErrorCode"), &MajorErrorCode);
}

Status Error::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "message", &Message);
    Get(j, "majorErrorCode", &MajorErrorCode);
    Get(j, "minorErrorCode", &MinorErrorCode);
    Get(j, "vendorSpecificErrorCode", &VendorSpecificErrorCode);
    Get(j, "stackTrace", &StackTrace);
  });
}

std::string OpenApiError::Text() const { return fmt::format("{} - {}", MinorErrorCode, Message); }

Status OpenApiError::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "minorErrorCode", &MinorErrorCode);
    Get(j, "message", &Message);
    Get(j, "stackTrace", &StackTrace);
  });
}

Status OpenApiError::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  MinorErrorCode = ChildText(*root, "minorErrorCode");
  Message = ChildText(*root, "message");
  StackTrace = ChildText(*root, "stackTrace");
  return enactor::OkStatus();
}

Status SupportedVersions::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  for (auto n : root->children()) {
    if (n.type() != pugi::node_element || !Named(n, "VersionInfo")) continue;
    VersionInfo info{ChildText(n, "Version"), ChildText(n, "LoginUrl"), ChildText(n, "ProviderLoginUrl"), {}};
    std::string deprecated = Attr(n, "deprecated");
    if (deprecated == "true" || deprecated == "1") info.Deprecated = true;
    if (deprecated == "false" || deprecated == "0") info.Deprecated = false;
    VersionInfos.push_back(std::move(info));
  }
  return enactor::OkStatus();
}

Status ApiTokenRefresh::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "access_token", &AccessToken);
    Get(j, "token_type", &TokenType);
    Get(j, "expires_in", &ExpiresIn);
    Get(j, "refresh_token", &RefreshToken);
    Get(j, "updated_by", &UpdatedBy);
    Get(j, "updated_on", &UpdatedOn);
  });
}

Status OrgList::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  for (auto n : root->children()) {
    if (n.type() != pugi::node_element) continue;
    if (Named(n, "Org")) Org.push_back(ReadReference(n));
    if (Named(n, "Link")) Link.push_back(ReadReference(n));
  }
  return enactor::OkStatus();
}

}  // namespace orbit::types
