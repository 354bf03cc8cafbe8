// The session description that the SDK log gets after every successful login: who is
// logged in, in which organisation, with which roles and rights, on which server version
// and with which kind of credential. The operations are members of StratumClient
// (stratum_client.h, defined in session_info.cpp); this header holds their records and
// the reader of the server's build date.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "stratum/orbit/version.h"

namespace orbit {

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ExtendedSessionInfo {
  std::string User;
  std::string Org;
  std::optional<std::vector<std::string>> Roles;   // null when the server sent none
  std::optional<std::vector<std::string>> Rights;  // null until a right is found
  std::string Version;
  std::string ConnectionType;  // "Bearer token", "API Access token" or "Username + password"

  // JSON with the field names above; every line after the first starts with one blank
  // and one more per nesting level.
  std::string IndentedJson() const;
};
// NOLINTEND(readability-identifier-naming)

// The server's version text and build date (GET /api/admin).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct StratumVersionText {
  std::string Version;
  std::chrono::system_clock::time_point BuildDate;
};
// NOLINTEND(readability-identifier-naming)

// The parsed version (at least four numbers) and the build date.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct StratumFullVersion {
  orbit::Version Version;
  std::chrono::system_clock::time_point Time;
};
// NOLINTEND(readability-identifier-naming)

// Reads a build date in the layouts servers write: "2024-03-14T07:16:56Z" (with optional
// fraction and zone offset), "2024-03-14 07:16:56", "2024-03-14", "2024/03/14",
// "Thu, 14 Mar 2024 07:16:56 GMT", "14 Mar 2024", "Mar 14 2024", "Mar 14, 2024", "March
// 14, 2024", optionally followed by a time. A numeric date with the day and month both
// before the year ("03/04/2024", "03.04.2024", "03-04-2024") is refused: its order of day
// and month cannot be told.
enactor::Result<std::chrono::system_clock::time_point> ParseBuildDate(std::string_view input);

}  // namespace orbit
