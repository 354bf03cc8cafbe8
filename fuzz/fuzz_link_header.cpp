// Link header values (one header line per input line) and the relation lookup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "stratum/orbit/openapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  enactor::http::Headers headers;
  while (true) {
    size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so the last line counts too.
    // Empty input still gives one empty value.
    std::string line(text.substr(0, nl));
    headers.Add("Link", line);
    values.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    // A trailing newline leaves text empty, and one more pass adds an empty value: "a\n" gives "a"
    // and "".
    text.remove_prefix(nl + 1);
  }
  for (const auto& link : orbit::ParseLinkHeader(values)) (void)link.Rels();
  (void)orbit::findRelLink("nextPage", headers);
  return 0;
}
