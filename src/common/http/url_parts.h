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

// The URL with any password replaced by "***", for messages.
std::string RedactUrl(std::string_view url);

}  // namespace enactor::http
