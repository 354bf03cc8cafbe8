// Renderings that the system's messages share with the platform they were written for:
// duration text ("1m0s", "6m30.5s"), quoted text (%q) and shortest float text (%v).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace enactor {

// "1h20m0s", "6m30.5s", "1.5ms", "0s", "-1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A double as %v prints it: shortest text that reads back the same, with an exponent
// below 1e-4 or from 1e6 ("1e+06", "1.5e-05"), as %g with the shortest precision.
std::string FormatFloat(double v);

// A double as a JSON encoder writes it: shortest round-trip text, exponent only below 1e-6
// or from 1e21 ("1e+21", "1e-7").
std::string FormatJSONFloat(double v);

// Double-quoted text with Go escapes (%q).
std::string Quote(std::string_view s);

// `text` as messages may quote it: whole when it has at most `limit` bytes, otherwise its first
// `limit` bytes (never a broken UTF-8 sequence) followed by "... (N of M bytes shown)".
std::string CutText(std::string_view text, std::size_t limit);

// "true" or "false" (%t).
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace enactor
