// Kubernetes bodies: a watch stream cut into values (in pieces of varying size) and each
// read as an event, and a whole body read as an error Status or a Secret. Inputs may stand
// for long texts (amplify.h), so that nesting past the limit is reached.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "amplify.h"
#include "common/json.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/json_stream.h"
#include "kube/secret.h"

namespace {

void ReadObject(const nlohmann::json& v) {
  enactor::Error e = enactor::kube::ApiErrorFromStatus(v, 500);
  (void)enactor::kube::IsGone(e);
  (void)enactor::kube::Secret::FromJson(v);
  (void)enactor::kube::StringField(v, "type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string storage;
  std::string_view text = enactor::fuzz::Amplify(data, size, storage);

  enactor::kube::JsonStreamSplitter splitter;
  const size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 61;
  for (size_t at = 0; at < text.size(); at += piece) {
    splitter.Feed(text.substr(at, piece), [](std::string_view value) {
      auto v = enactor::json::Parse(value);
      if (!v.ok()) return false;
      if (v->is_object()) {
        if (auto object = v->find("object"); object != v->end()) ReadObject(*object);
      }
      return true;
    });
  }

  enactor::Error e = enactor::kube::ApiErrorFromResponse(500, text);
  (void)enactor::kube::IsGone(e);
  if (auto v = enactor::json::Parse(text)) ReadObject(*v);
  return 0;
}
