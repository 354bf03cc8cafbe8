// XML reading helpers shared by the record decoders (pugixml stays inside the .cpp files
// that include this): elements and attributes matched by local name.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "stratum/orbit/types/records.h"

namespace orbit::types::xml {

inline const char* LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

inline bool Named(const pugi::xml_node& n, const char* local) { return std::strcmp(LocalName(n.name()), local) == 0; }

// Parses an XML body; the document element, or an error when there is none.
inline enactor::Result<pugi::xml_node> ParseXml(pugi::xml_document& doc, std::string_view body) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    if (r.status == pugi::status_no_document_element) return enactor::Error("EOF");
    return enactor::Error(fmt::format("XML syntax error at offset {}: {}", r.offset, r.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return enactor::Error("EOF");
  return root;
}

inline std::string Attr(const pugi::xml_node& n, const char* local) {
  for (auto a : n.attributes()) {
    if (std::strcmp(LocalName(a.name()), local) == 0) return a.value();
  }
  return {};
}

inline std::string ChildText(const pugi::xml_node& n, const char* local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && Named(c, local)) return c.child_value();
  }
  return {};
}

inline enactor::Status ParseInt(const std::string& text, std::int64_t* out) {
  if (text.empty()) return enactor::OkStatus();
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return enactor::Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return enactor::OkStatus();
}

inline Reference ReadReference(const pugi::xml_node& n) {
  return Reference{Attr(n, "href"), Attr(n, "id"),  Attr(n, "type"),
                   Attr(n, "name"), Attr(n, "rel"), Attr(n, "operationKey")};
}

// The first child element named `local`, or an empty node.
inline pugi::xml_node Child(const pugi::xml_node& n, const char* local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && Named(c, local)) return c;
  }
  return {};
}

inline bool ParseBool(const std::string& text) { return text == "true" || text == "1"; }

}  // namespace orbit::types::xml
