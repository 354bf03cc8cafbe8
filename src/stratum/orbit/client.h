// The request layer of the Stratum session client: the connection record `Client` and the
// operations that build a request for the legacy XML API or the OpenAPI, send it once,
// sort the answer by status, turn error answers into errors and decode bodies into
// records. Every request and response passes through the SDK log (log/sdk_log.h).
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/http/client.h"
#include "common/result.h"
#include "stratum/orbit/types/records.h"
#include "stratum/orbit/url.h"

namespace orbit {

// Where a decoded body goes: the record's decoders and its type name (for log lines).
struct BodyTarget {
  std::string type_name;
  std::function<enactor::Status(std::string_view)> xml;
  std::function<enactor::Status(std::string_view)> json;
};

template <class T>
BodyTarget Into(T& record) {
  BodyTarget t;
  t.type_name = T::kTypeName;
  if constexpr (requires(T & r, std::string_view b) { r.DecodeXml(b); }) {
    t.xml = [&record](std::string_view b) { return record.DecodeXml(b); };
  }
  if constexpr (requires(T & r, std::string_view b) { r.DecodeJson(b); }) {
    t.json = [&record](std::string_view b) { return record.DecodeJson(b); };
  }
  return t;
}

// Where a decoded JSON list goes: each element is decoded by T's own decoder.
template <class T>
BodyTarget IntoList(std::vector<T>& list) {
  BodyTarget t;
  t.type_name = std::string("*[]") + T::kTypeName;
  t.json = [&list](std::string_view b) -> enactor::Status {
    std::vector<std::string> elements;
    if (auto st = types::SplitJsonArray(b, &elements); !st.ok()) return st;
    std::vector<T> decoded(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      if (auto st = decoded[i].DecodeJson(elements[i]); !st.ok()) return st;
    }
    list = std::move(decoded);
    return enactor::OkStatus();
  };
  return t;
}

// The empty error record an answer's error body is decoded into.
using ErrorRecord = std::variant<types::Error, types::OpenApiError>;

// Extra headers of a legacy request: name -> values (the last value wins).
using HeaderValues = std::map<std::string, std::vector<std::string>>;
// Extra headers of an OpenAPI request and query/form parameters given one value each.
using StringMap = std::map<std::string, std::string>;

// The shared not-found error, "[ENF] entity not found".
const enactor::Error& EntityNotFound();
// True when `err` is present and it or an error it wraps is EntityNotFound (or another
// error coded enactor::ErrorCode::kNotFound).
bool ContainsNotFound(const enactor::Error* err);
inline bool ContainsNotFound(const enactor::Error& err) { return ContainsNotFound(&err); }

// The last UUID (8-4-4-4-12 lower-case hex) in `text`, or "".
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
std::string extractUuid(std::string_view text);
// An absolute request URI, or nullopt (the failure goes to the SDK log).
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
std::optional<Url> urlParseRequestURI(std::string_view text);
// An independent copy, re-parsed from its text.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Url copyUrlRef(const Url& url);

// Fills a Go-style error-message template ("error retrieving org list: %s") with one
// argument; false when the template has no placeholder for it.
bool TemplateHasPlaceholder(std::string_view tmpl);
std::string ApplyTemplate(std::string_view tmpl, std::string_view arg);

// Re-indents well-formed JSON text: each line after the first starts with `prefix` and
// one `indent` per nesting level; empty {} and [] stay on one line.
std::string IndentJsonText(std::string_view in, std::string_view prefix, std::string_view indent);

// %+v-style rendering of a response for error texts: status, protocol, header names, length.
std::string RenderResponse(const enactor::http::Response& resp);

struct Results;

// The connection record of a session: what every request needs.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Client {
  std::string APIVersion;
  std::string StratumToken;
  std::string StratumAuthHeader;
  Url StratumHREF;
  std::shared_ptr<enactor::http::Client> Http;
  bool IsSysAdmin = false;
  bool UsingBearerToken = false;
  bool UsingAccessToken = false;
  int MaxRetryTimeout = 0;
  bool UseSamlAdfs = false;
  std::string CustomAdfsRptId;
  std::string UserAgent;
  std::vector<std::string> IgnoredMetadata;
  types::SupportedVersions supportedVersions;
  HeaderValues customHeader;

  // The server's version list, fetched once per session and kept (also when the fetch failed
  // half-way: what was decoded is stored).
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status stratumFetchSupportedVersions(const enactor::Context& ctx);
  // Version tests: false on any failure (logged to the SDK log).
  bool APIStratumMaxVersionIs(const enactor::Context& ctx, std::string_view constraint);
  bool APIClientVersionIs(std::string_view constraint) const;
  // The highest supported version, as the server wrote it.
  enactor::Result<std::string> MaxSupportedVersion() const;
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  static enactor::Result<bool> apiVersionMatchesConstraint(std::string_view version, std::string_view constraint);

  // Legacy request: query from `params` (encoded, sorted) then `not_encoded` appended as
  // "&name=value" unescaped; token headers, versioned Accept, extra headers, User-Agent.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::http::Request newRequest(const StringMap& params, const StringMap& not_encoded, std::string_view method,
                                    Url url, const std::string* body, std::string_view api_version,
                                    const HeaderValues* extra) const;
  enactor::http::Request NewRequest(const StringMap& params, std::string_view method, const Url& url,
                                    const std::string* body) const;

  // One legacy call with a decoded XML answer. `err_template` must hold one placeholder;
  // `payload_xml` is the serialised document (the XML declaration is added here).
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<enactor::http::Response> executeRequest(const enactor::Context& ctx, std::string_view path,
                                                          std::string_view method, std::string_view content_type,
                                                          std::string_view err_template, const std::string* payload_xml,
                                                          const BodyTarget& out, std::string_view api_version) const;
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<enactor::http::Response> executeRequestCustomErr(const enactor::Context& ctx, std::string_view path,
                                                                   const StringMap& params, std::string_view method,
                                                                   std::string_view content_type,
                                                                   const std::string* payload_xml,
                                                                   ErrorRecord err_record,
                                                                   std::string_view api_version) const;

  // Sends `req` once with Http.
  enactor::Result<enactor::http::Response> Send(const enactor::Context& ctx, const enactor::http::Request& req) const;

  // --- OpenAPI reads (openapi.cpp) ---
  // The API version to send to an OpenAPI endpoint (a row of endpointMinimumVersions):
  // the session's when it is above the row's minimum, else the minimum.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<std::string> checkOpenApiEndpointCompatibility(const enactor::Context& ctx,
                                                                 std::string_view endpoint);
  // One item; a 403 is reported with the not-found text. Returns the response headers.
  enactor::Result<enactor::http::Headers> OpenApiGetItemAndHeaders(const enactor::Context& ctx,
                                                                   std::string_view api_version, const Url& url,
                                                                   const Values& params, const BodyTarget& out,
                                                                   const StringMap& extra);
  // Every item of a paged list (128 per page unless `params` sets pageSize), decoded into
  // the list behind `out` (see IntoList).
  enactor::Status OpenApiGetAllItems(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                     Values params, const BodyTarget& out, const StringMap& extra);
  // One page and, through "nextPage" links or page numbers, the ones after it; the raw JSON
  // text of each item appended to `gathered`.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status openApiGetAllPages(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                     const Values& params, const StringMap& extra, std::vector<std::string>* gathered);

  // --- the query service (lookup.cpp) ---
  // One GET of StratumHREF + "/query" with encoded and unencoded parameters, the extra
  // Accept value of the query service and `headers`.
  enactor::Result<Results> QueryWithNotEncodedParamsWithApiVersionWithHeaders(const enactor::Context& ctx,
                                                                              const StringMap& params,
                                                                              const StringMap& not_encoded,
                                                                              std::string_view api_version,
                                                                              const StringMap& headers);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status getResult(const enactor::Context& ctx, const enactor::http::Request& req, Results* out);
  // Every page of a query of `query_type` (one of QueryRecordElements), records of later
  // pages appended to the first page's list. On failure `out` keeps what was gathered.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status cumulativeQueryWithHeaders(const enactor::Context& ctx, std::string_view query_type,
                                             const StringMap& params, StringMap not_encoded, const StringMap& headers,
                                             Results* out);

  // OpenAPI endpoint: scheme://host/cloudapi/ + fragments (StratumHREF's path unused).
  enactor::Result<Url> OpenApiBuildEndpoint(std::initializer_list<std::string_view> fragments) const;
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::http::Request newOpenApiRequest(std::string_view api_version, const Values& params, std::string_view method,
                                           const Url& url, const std::string* body, const StringMap& extra) const;
  // Form POST with a JSON answer (the refresh-token exchange).
  enactor::Status OpenApiPostUrlEncoded(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                        const Values& params, const StringMap& fields, const BodyTarget& out,
                                        StringMap extra) const;
};
// NOLINTEND(readability-identifier-naming)

// Status classification: success statuses return the response; the known error statuses
// go through ParseErr; others are "unhandled API response, please report this issue, ...".
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enactor::Result<enactor::http::Response> checkRespWithErrType(types::BodyType body_type,
                                                              enactor::Result<enactor::http::Response> resp,
                                                              ErrorRecord err_record);
// The error of an error answer: the decoded error record, or the bare status line.
enactor::Error ParseErr(types::BodyType body_type, const enactor::http::Response& resp, ErrorRecord err_record);
// Reads the body (JSON re-indented), writes the response log entry and screen dump, and
// decodes a non-empty body into `out`.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enactor::Status decodeBody(types::BodyType body_type, const enactor::http::Response& resp, const BodyTarget& out);

}  // namespace orbit
