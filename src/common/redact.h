// Masking of credentials that travel inside texts. A URL may carry user info
// ("https://user:password@host/"); error texts and logs quote URLs, so every text that leaves
// the process (logs, RDE records) goes through RedactUrlCredentials first.
#pragma once

#include <string>
#include <string_view>

namespace enactor {

// `text` with the user info of every URL in it masked: "scheme://user:password@host" and
// "scheme://token@host" become "scheme://***@host". Text without "://" comes back unchanged.
std::string RedactUrlCredentials(std::string_view text);

}  // namespace enactor
