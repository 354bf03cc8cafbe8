// URLs as the session client handles them: parsed into scheme, host, path and raw query,
// printed back as written, plus the form and path-segment encodings the requests need.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orbit {

struct Url {
  std::string scheme;     // "https"
  std::string userinfo;   // rarely present; kept so String() round-trips
  std::string host;       // host[:port]
  std::string path;       // escaped form, as written
  std::string raw_query;  // without "?"
  std::string fragment;

  // scheme://host/path?query (the empty parts left out).
  std::string String() const;
  // Host without the port.
  std::string Hostname() const;
  bool empty() const { return scheme.empty() && host.empty() && path.empty() && raw_query.empty(); }
};

// Parses a URL reference (relative references and the empty text are accepted).
enactor::Result<Url> ParseUrl(std::string_view text);
// Parses an absolute URL or an absolute path, as a request target must be.
enactor::Result<Url> ParseRequestUri(std::string_view text);

// Query-component escaping: blanks become "+", everything but A-Z a-z 0-9 - _ . ~ is %XX.
std::string QueryEscape(std::string_view s);
// Path-segment escaping: "/" and other reserved characters become %XX, blanks %20.
std::string PathEscape(std::string_view s);

// Multi-valued form parameters, encoded with names in ascending byte order.
using Values = std::map<std::string, std::vector<std::string>>;
std::string EncodeForm(const Values& values);
std::string EncodeForm(const std::map<std::string, std::string>& values);
// Parses "a=1&b=2" (percent and "+" decoding); malformed escapes are an Error.
enactor::Result<Values> ParseQuery(std::string_view query);

}  // namespace orbit
