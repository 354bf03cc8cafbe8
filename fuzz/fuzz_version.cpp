// Version texts and constraints. The first line is read as a constraint list, the rest
// as a version; each is also parsed as the other kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stratum/orbit/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  auto constraints = orbit::Constraints::Parse(first);
  auto version = orbit::Version::Parse(rest);
  auto first_version = orbit::Version::Parse(first);
  (void)orbit::Constraints::Parse(rest);

  if (version && first_version) {
    int a = version.value().Compare(first_version.value());
    int b = first_version.value().Compare(version.value());
    // Comparison is antisymmetric.
    if ((a < 0) != (b > 0) || (a == 0) != (b == 0)) __builtin_trap();
  }
  if (constraints && version) (void)constraints.value().Check(version.value());
  return 0;
}
