// Multi-document splitting and YAML-to-JSON conversion of manifest text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "kube/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  enactor::kube::YamlReader reader(text);
  for (;;) {
    auto doc = reader.Next();
    if (!doc || !doc.value()) break;
    (void)enactor::kube::IsEmptyYamlDocument(*doc.value());
    auto json = enactor::kube::YamlToJson(*doc.value());
    if (json) (void)enactor::json::Encode(json.value());
  }

  // The whole input as one document, separators and all. Encoded the way requests are
  // (invalid UTF-8 in a scalar becomes U+FFFD).
  auto json = enactor::kube::YamlToJson(text);
  if (json) (void)enactor::json::Encode(json.value());
  (void)enactor::kube::SplitYamlDocuments(text);
  return 0;
}
