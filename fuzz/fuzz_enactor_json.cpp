// JSON codecs of the entity document model: the whole document from text, and the
// spec and status conversions from a parsed map, re-encoded when they succeed. Inputs
// may stand for long texts (amplify.h), so that nesting past the limit is reached.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "amplify.h"
#include "common/json.h"
#include "rde/types.h"

namespace {

// How deep arrays and objects nest in a text the general parser accepted.
int Depth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The 0-based place an error names, for comparing the two readers.
long Place(const enactor::Error& e) {
  if (const auto* at = e.detail<enactor::json::SyntaxErrorAt>()) return static_cast<long>(at->index);
  if (const auto* d = e.detail<enactor::json::DepthExceeded>()) return static_cast<long>(d->offset) - 1;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string storage;
  std::string_view text = enactor::fuzz::Amplify(data, size, storage);
  namespace rde = enactor::rde;

  (void)rde::DecodeTrellisEntityText(text);

  auto parsed = enactor::json::Parse(text);
  auto ordered = enactor::json::ParseOrdered(text);
  if (ordered.ok() != parsed.ok()) __builtin_trap();
  if (!parsed.ok() && parsed.error().text() != ordered.error().text()) __builtin_trap();

  // What the general parser accepts is read the same, unless it nests past the limit.
  nlohmann::json general = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!general.is_discarded()) {
    if (Depth(text) > enactor::json::kMaxDepth) {
      if (parsed.ok() || parsed.error().detail<enactor::json::DepthExceeded>() == nullptr) __builtin_trap();
    } else {
      if (!parsed.ok() || !enactor::json::Identical(*parsed, general)) __builtin_trap();
      nlohmann::ordered_json general_ordered = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
      if (!enactor::json::Identical(*ordered, general_ordered)) __builtin_trap();
    }
  }

  // The single-pass reader and the general parser (a byte order mark sends the text
  // there) agree on every text: value, verdict and the place an error names.
  if (text.substr(0, 1) != "\xEF") {
    std::string marked = "\xEF\xBB\xBF" + std::string(text);
    auto slow = enactor::json::Parse(marked);
    if (slow.ok() != parsed.ok()) __builtin_trap();
    if (parsed.ok() && !enactor::json::Identical(*parsed, *slow)) __builtin_trap();
    if (!parsed.ok()) {
      long a = Place(parsed.error()), b = Place(slow.error());
      if ((a < 0) != (b < 0) || (a >= 0 && b != a + 3)) __builtin_trap();
    }
  }
  if (!parsed) return 0;
  const nlohmann::json& m = parsed.value();

  // Whatever was read holds valid UTF-8 only and encodes to text that reads back alike.
  std::string encoded = enactor::json::Encode(m, false);
  auto again = enactor::json::Parse(encoded);
  if (!again.ok() || enactor::json::Encode(*again, false) != encoded) __builtin_trap();
  for (auto it = m.begin(); it != m.end() && m.is_object(); ++it) {
    try {
      (void)nlohmann::json(it.key()).dump();
    } catch (...) {
      __builtin_trap();
    }
  }

  if (auto spec = rde::ConvertMapToEnactorSpec(m)) {
    auto back = rde::ConvertEnactorSpecToMap(spec.value());
    if (back) (void)enactor::json::Encode(back.value());
  }
  if (auto status = rde::ConvertMapToEnactorStatus(m)) {
    auto back = rde::ConvertEnactorStatusToMap(status.value());
    if (back) (void)enactor::json::Encode(back.value());
  }
  (void)enactor::json::GoValue(m);
  (void)enactor::json::GoSharpValue(m);
  return 0;
}
