// The release version of this program, fixed at build time.
#pragma once

namespace release {
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
inline constexpr const char* Version = "0.7.2";
}  // namespace release
