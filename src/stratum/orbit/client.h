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
  if constexpr (requires(T& r, std::string_view b) { r.DecodeXml(b); }) {
    t.xml = [&record](std::string_view b) { return record.DecodeXml(b); };
  }
  if constexpr (requires(T& r, std::string_view b) { r.DecodeJson(b); }) {
    t.json = [&record](std::string_view b) { return record.DecodeJson(b); };
  }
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
// True when `err` is present and its text contains the text of EntityNotFound.
bool ContainsNotFound(const enactor::Error* err);
inline bool ContainsNotFound(const enactor::Error& err) { return ContainsNotFound(&err); }

// The last UUID (8-4-4-4-12 lower-case hex) in `text`, or "".
std::string extractUuid(std::string_view text);
// An absolute request URI, or nullopt (the failure goes to the SDK log).
std::optional<Url> urlParseRequestURI(std::string_view text);
// An independent copy, re-parsed from its text.
Url copyUrlRef(const Url& url);

// Fills a Go-style error-message template ("error retrieving org list: %s") with one
// argument; false when the template has no placeholder for it.
bool TemplateHasPlaceholder(std::string_view tmpl);
std::string ApplyTemplate(std::string_view tmpl, std::string_view arg);

// %+v-style rendering of a response for error texts: status, protocol, masked headers, length.
std::string RenderResponse(const enactor::http::Response& resp);

// The connection record of a session: what every request needs.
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

  // Legacy request: query from `params` (encoded, sorted) then `not_encoded` appended as
  // "&name=value" unescaped; token headers, versioned Accept, extra headers, User-Agent.
  enactor::http::Request newRequest(const StringMap& params, const StringMap& not_encoded,
                                    std::string_view method, Url url, const std::string* body,
                                    std::string_view api_version, const HeaderValues* extra) const;
  enactor::http::Request NewRequest(const StringMap& params, std::string_view method, const Url& url,
                                    const std::string* body) const;

  // One legacy call with a decoded XML answer. `err_template` must hold one placeholder;
  // `payload_xml` is the serialised document (the XML declaration is added here).
  enactor::Result<enactor::http::Response> executeRequest(const enactor::Context& ctx, std::string_view path,
                                                          std::string_view method, std::string_view content_type,
                                                          std::string_view err_template,
                                                          const std::string* payload_xml, const BodyTarget& out,
                                                          std::string_view api_version) const;
  enactor::Result<enactor::http::Response> executeRequestCustomErr(
      const enactor::Context& ctx, std::string_view path, const StringMap& params, std::string_view method,
      std::string_view content_type, const std::string* payload_xml, ErrorRecord err_record,
      std::string_view api_version) const;

  // Sends `req` once with Http.
  enactor::Result<enactor::http::Response> Send(const enactor::Context& ctx,
                                                const enactor::http::Request& req) const;

  // OpenAPI endpoint: scheme://host/cloudapi/ + fragments (StratumHREF's path unused).
  enactor::Result<Url> OpenApiBuildEndpoint(std::initializer_list<std::string_view> fragments) const;
  enactor::http::Request newOpenApiRequest(std::string_view api_version, const Values& params,
                                           std::string_view method, const Url& url, const std::string* body,
                                           const StringMap& extra) const;
  // Form POST with a JSON answer (the refresh-token exchange).
  enactor::Status OpenApiPostUrlEncoded(const enactor::Context& ctx, std::string_view api_version,
                                        const Url& url, const Values& params, const StringMap& fields,
                                        const BodyTarget& out, StringMap extra) const;
};

// Status classification: success statuses return the response; the known error statuses
// go through ParseErr; others are "unhandled API response, please report this issue, ...".
enactor::Result<enactor::http::Response> checkRespWithErrType(types::BodyType body_type,
                                                              enactor::Result<enactor::http::Response> resp,
                                                              ErrorRecord err_record);
// The error of an error answer: the decoded error record, or the bare status line.
enactor::Error ParseErr(types::BodyType body_type, const enactor::http::Response& resp, ErrorRecord err_record);
// Reads the body (JSON re-indented), writes the response log entry and screen dump, and
// decodes a non-empty body into `out`.
enactor::Status decodeBody(types::BodyType body_type, const enactor::http::Response& resp, const BodyTarget& out);

}  // namespace orbit
