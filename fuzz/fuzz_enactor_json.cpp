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

  // The reader agrees with the general parser: same value and number kinds, same verdict.
  auto parsed = enactor::json::Parse(text);
  auto ordered = enactor::json::ParseOrdered(text);
  nlohmann::json general = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  nlohmann::ordered_json general_ordered = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.ok() == general.is_discarded() || ordered.ok() != parsed.ok()) __builtin_trap();
  if (parsed.ok() && !enactor::json::Identical(*parsed, general)) __builtin_trap();
  if (ordered.ok() && !enactor::json::Identical(*ordered, general_ordered)) __builtin_trap();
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
