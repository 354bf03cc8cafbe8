// JSON records of the session client: every input is decoded as each record, checked,
// and split as an array whose elements are decoded again. Inputs may stand for long
// texts (amplify.h), so that nesting past the limit is reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "amplify.h"
#include "stratum/orbit/types/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string storage;
  std::string_view body = enactor::fuzz::Amplify(data, size, storage);
  namespace types = orbit::types;

  (void)types::CheckJson(body);
  types::Error err;
  if (err.DecodeJson(body)) (void)err.Text();
  types::OpenApiError openapi_err;
  if (openapi_err.DecodeJson(body)) (void)openapi_err.Text();
  types::ApiTokenRefresh refresh;
  (void)refresh.DecodeJson(body);
  types::OpenApiPages pages;
  if (pages.DecodeJson(body)) {
    std::vector<std::string> values;
    (void)types::SplitJsonArray(pages.Values, &values);
  }
  types::CurrentSessionInfo session;
  (void)session.DecodeJson(body);
  std::vector<std::string> elements;
  if (types::SplitJsonArray(body, &elements)) {
    for (const auto& e : elements) {
      types::Role role;
      (void)role.DecodeJson(e);
      types::Right right;
      (void)right.DecodeJson(e);
    }
  }
  return 0;
}
