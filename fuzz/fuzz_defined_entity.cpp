// DefinedEntity and the server's error body: JSON and XML decoders, and the update
// encoding of whatever decoded. Inputs may stand for long texts (amplify.h), so that
// nesting past the limit is reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "amplify.h"
#include "stratum/restclient/defined_entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string storage;
  std::string_view text = enactor::fuzz::Amplify(data, size, storage);
  namespace sc = stratumswaggerclient_37_2;

  if (auto e = sc::DecodeDefinedEntityJson(text)) (void)sc::EncodeDefinedEntity(e.value());
  if (auto m = sc::DecodeModelErrorJson(text)) (void)sc::EncodeModelError(m.value());
  if (auto e = sc::DecodeDefinedEntityXml(text)) (void)sc::EncodeDefinedEntity(e.value());
  if (auto m = sc::DecodeModelErrorXml(text)) (void)sc::EncodeModelError(m.value());
  return 0;
}
