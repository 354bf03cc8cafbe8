// JSON codecs of the entity document model: the whole document from text, and the
// spec and status conversions from a parsed map, re-encoded when they succeed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "enactor/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace rde = enactor::rde;

  (void)rde::DecodeTrellisEntityText(text);

  auto parsed = enactor::json::Parse(text);
  if (!parsed) return 0;
  const nlohmann::json& m = parsed.value();

  if (auto spec = rde::ConvertMapToEnactorSpec(m)) {
    auto back = rde::ConvertEnactorSpecToMap(spec.value());
    if (back) (void)enactor::json::Encode(back.value());
  }
  if (auto status = rde::ConvertMapToEnactorStatus(m)) {
    auto back = rde::ConvertEnactorStatusToMap(status.value());
    if (back) (void)enactor::json::Encode(back.value());
  }
  (void)enactor::json::GoValue(m);
  return 0;
}
