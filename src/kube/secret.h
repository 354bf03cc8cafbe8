// A core/v1 Secret, read with a direct GET (the controller keeps no Secret cache).
#pragma once

#include <map>
#include <string>

#include "api/meta.h"
#include "common/result.h"

namespace enactor::kube {

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Secret {
  api::ObjectMeta ObjectMeta;
  std::string Type;
  std::map<std::string, std::string> Data;  // values decoded from base64

  // Decodes a Secret object; a value that is not base64 is an error naming its key.
  static Result<Secret> FromJson(const nlohmann::json& j);
};
// NOLINTEND(readability-identifier-naming)

}  // namespace enactor::kube
