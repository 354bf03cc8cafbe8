// Small readers for fields of decoded JSON objects, shared by the kube sources.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace enactor::kube {

// The value at `key` of an object, or null when it is absent or `obj` is not an object.
inline const nlohmann::json& FieldOf(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The text at `key` of an object, or "" when it is absent or not text.
inline std::string StringField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace enactor::kube
