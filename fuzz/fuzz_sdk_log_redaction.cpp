// Masking of passwords, keys, certificates and tokens in the SDK log's free text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stratum/orbit/log/sdk_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orbit::log::HideSensitive(text, false);
  (void)orbit::log::HideSensitive(text, true);
  return 0;
}
