// OpenAPI reads of the session client: the table of the lowest API version at which the
// server offers an endpoint, and RFC 8288 web links (the "nextPage" relation of paged
// lists). The reads themselves are members of Client (client.h, defined in openapi.cpp).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/result.h"
#include "stratum/orbit/url.h"

namespace orbit {

// Endpoint path template (relative to "/cloudapi/", "%s" where an identifier goes) ->
// lowest API version. Only the rows this system reads are listed.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
const std::map<std::string, std::string>& endpointMinimumVersions();

// One web link of a Link header: the target as written and its parameters (names lower
// case, values unquoted).
struct WebLink {
  std::string uri;
  std::vector<std::pair<std::string, std::string>> params;
  // The relation names of its "rel" parameter (split at blanks).
  std::vector<std::string> Rels() const;
};

// Parses Link header values (several header lines count as one list joined by ", ").
// Malformed links are skipped.
std::vector<WebLink> ParseLinkHeader(const std::vector<std::string>& values);

// The URL of the first link whose relations include `rel`; EntityNotFound when there is
// none; an error when that link's target does not parse.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enactor::Result<Url> findRelLink(std::string_view rel, const enactor::http::Headers& headers);

}  // namespace orbit
