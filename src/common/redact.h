// Masking of credentials that travel inside texts. A URL may carry user info
// ("https://user:password@host/"); error texts and logs quote URLs, so every text that leaves
// the process (logs, RDE records) goes through RedactUrlCredentials first.
#pragma once

#include <string>
#include <string_view>

namespace enactor {

// `text` with the user info of every URL in it masked: "scheme://user:password@host" becomes
// "scheme://user:xxxxx@host" and "scheme://token@host" becomes "scheme://xxxxx@host". Text
// without "://" comes back unchanged (and cheaply).
std::string RedactUrlCredentials(std::string_view text);

}  // namespace enactor
