// Small URL helpers shared by the HTTP client's pieces (not a general URL library).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace enactor::http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // the explicit port, else the scheme's default ("80", "443"), else ""
  bool explicit_port = false;
};

// Splits an absolute URL; nullopt when it is not one.
std::optional<UrlParts> ParseUrlParts(std::string_view url);

// The URL with its user information (user name and password) replaced by "***", for
// messages: "https://user:pw@host/p" -> "https://***@host/p". Other URLs come back as given.
std::string RedactUrl(std::string_view url);

// `text` with the user information of every URL in it ("scheme://user:pw@host") replaced
// by "***", for texts that may quote a URL (libcurl's error details).
std::string RedactUrlsInText(std::string_view text);

}  // namespace enactor::http
