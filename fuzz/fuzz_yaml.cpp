// Multi-document splitting and YAML-to-JSON conversion of manifest text. Inputs may stand
// for long texts (amplify.h), so that nesting far past the parser's limit is reached.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "amplify.h"
#include "common/json.h"
#include "kube/yaml.h"

namespace {

// A converted document encodes to JSON that reads back: what the YAML side lets through
// is within what the JSON side accepts.
void CheckConverted(const nlohmann::json& value) {
  std::string encoded = enactor::json::Encode(value);
  if (!enactor::json::Parse(encoded).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string storage;
  std::string_view text = enactor::fuzz::Amplify(data, size, storage);

  enactor::kube::YamlReader reader(text);
  for (;;) {
    auto doc = reader.Next();
    if (!doc || !doc.value()) break;
    (void)enactor::kube::IsEmptyYamlDocument(*doc.value());
    auto json = enactor::kube::YamlToJson(*doc.value());
    if (json) CheckConverted(json.value());
  }

  // The whole input as one document, separators and all. Encoded the way requests are
  // (invalid UTF-8 in a scalar becomes U+FFFD).
  auto json = enactor::kube::YamlToJson(text);
  if (json) CheckConverted(json.value());
  (void)enactor::kube::SplitYamlDocuments(text);
  return 0;
}
