// Small readers for fields of decoded JSON objects, shared by the kube sources.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace enactor::kube {

// The text at `key` of an object, or "" when it is absent or not text.
inline std::string StringField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace enactor::kube
