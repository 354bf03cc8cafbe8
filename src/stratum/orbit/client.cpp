/*
 * Builds requests for an XML API and a JSON one, sends each once and turns the answer into a
 * decoded record or an Error. An XML call runs from executeRequest through
 * executeRequestCustomErr, newRequest and Send to checkRespWithErrType, and ends in decodeBody;
 * OpenApiPostUrlEncoded takes the same route with newOpenApiRequest. Send reports only transport
 * failures, so an error status stays a normal Response until checkRespWithErrType hands it to
 * ParseErr. The Client methods here are const and read the token, auth header, User-Agent and Http
 * fields, which must be set before a request is built.
 */
#include "stratum/orbit/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/metrics.h"
#include "stratum/orbit/log/sdk_log.h"

namespace orbit {

using enactor::Error;
using enactor::Result;
using enactor::Status;
using enactor::http::Request;
using enactor::http::Response;
using types::BodyType;

namespace {

// Characters skipped between '%' and the verb letter, so that "%+v" counts as one placeholder just
// as "%s" does.
bool IsFlag(char c) { return c == '+' || c == '#' || c == '-' || c == ' ' || c == '0'; }

void LogRequest(const Request& req) {
  // Leaving early also saves building the call stack for each request when request logging is off.
  if (!log::CurrentSettings().log_requests) return;
  std::string_view payload = req.body.empty() ? std::string_view() : std::string_view(req.body);
  log::ProcessRequestOutput(log::FuncNameCallStack(), req.method, req.url, payload, req);
  log::DebugShowRequest(req, payload);
}

bool OneOf(int status, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), status) != list.end();
}

}  // namespace

// One pass that drops whitespace outside strings and writes its own. It does not check the
// nesting, so the text must be well-formed; decodeBody runs CheckJson first. With a two-space
// indent, {"a":[1,{}]} puts "a": [ at depth 1, then 1, and {} on their own lines at depth 2.
std::string IndentJsonText(std::string_view in, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int d = 0; d < depth; ++d) out.append(indent);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      out.push_back(c);
      // Copies the escaped character together with its backslash, so the quote in \" does not end
      // the string.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        // Looks past whitespace for the matching close, so "{ }" becomes "{}" with no line break
        // and no change of depth.
        size_t next = in.find_first_not_of(" \t\r\n", i + 1);
        char close = c == '{' ? '}' : ']';
        if (next != std::string_view::npos && in[next] == close) {
          out.push_back(c);
          out.push_back(close);
          i = next;
        } else {
          out.push_back(c);
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break, which lines the bracket up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

const Error& EntityNotFound() {
  // Built on first use and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* err = new Error(Error("[ENF] entity not found").WithCode(enactor::ErrorCode::kNotFound));
  return *err;
}

// Tests the code, not the text, so rewording the message does not affect callers; null gives
// false.
bool ContainsNotFound(const Error* err) { return err != nullptr && err->Is(enactor::ErrorCode::kNotFound); }

std::string extractUuid(std::string_view text) {
  // Compiled once. Upper-case hex does not match, so text holding only such an id yields "".
  static const RE2 uuid("([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})");
  re2::StringPiece input(text.data(), text.size());
  std::string match, last;
  while (RE2::FindAndConsume(&input, uuid, &match)) last = match;
  return last;
}

std::optional<Url> urlParseRequestURI(std::string_view text) {
  auto u = ParseRequestUri(text);
  if (!u) {
    log::Printf("[DEBUG - urlParseRequestURI] error parsing request URI: {}", u.error().text());
    return std::nullopt;
  }
  return *u;
}

// A text that fails to parse gives an empty Url and a log line, not an error to the caller.
Url copyUrlRef(const Url& url) {
  auto u = ParseUrl(url.String());
  if (!u) {
    log::Printf("[DEBUG - copyUrlRef] error parsing URL: {}", u.error().text());
    return Url{};
  }
  return *u;
}

// Must recognise placeholders the same way ApplyTemplate does, since executeRequest relies on this
// test before filling the template. "100%% of %s" is true because of "%s"; "100%%" alone is false.
bool TemplateHasPlaceholder(std::string_view tmpl) {
  for (size_t i = 0; i + 1 < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    size_t j = i + 1;
    while (j < tmpl.size() && IsFlag(tmpl[j])) ++j;
    if (j < tmpl.size() && tmpl[j] == '%') {
      // Moves onto the second '%' so that it is not taken as the start of a new placeholder.
      i = j;
      continue;
    }
    if (j < tmpl.size() && std::isalpha(static_cast<unsigned char>(tmpl[j]))) return true;
  }
  return false;
}

// The first placeholder takes `arg`, whatever its letter, and later ones become a marker: "%s and
// %d" with "x" gives "x and %!d(MISSING)". `arg` is copied without being scanned, so a '%' in an
// error text stays as it is.
std::string ApplyTemplate(std::string_view tmpl, std::string_view arg) {
  std::string out;
  bool used = false;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A '%' at the very end has nothing after it to form a placeholder and is kept literally.
    if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
      out.push_back(tmpl[i]);
      continue;
    }
    size_t j = i + 1;
    while (j < tmpl.size() && IsFlag(tmpl[j])) ++j;
    if (j < tmpl.size() && tmpl[j] == '%') {
      out.push_back('%');
    } else if (j < tmpl.size() && std::isalpha(static_cast<unsigned char>(tmpl[j]))) {
      if (!used) {
        out.append(arg);
        used = true;
      } else {
        out += fmt::format("%!{}(MISSING)", tmpl[j]);
      }
    } else {
      // Not a placeholder: the characters scanned so far are copied unchanged, so "%5d" comes out
      // as "%5d".
      out.append(tmpl.substr(i, j - i + 1));
    }
    i = j;
  }
  return out;
}

std::string RenderResponse(const Response& resp) { return enactor::http::DescribeResponse(resp); }

Request Client::newRequest(const StringMap& params, const StringMap& not_encoded, std::string_view method, Url url,
                           const std::string* body, std::string_view api_version, const HeaderValues* extra) const {
  // Replaces any query `url` already had, unlike newOpenApiRequest, which extends it. `url` is
  // passed by value, so the caller's copy keeps its query.
  url.raw_query = EncodeForm(params);
  for (const auto& [name, value] : not_encoded) {
    // A pair with an empty name or an empty value is left out of the query.
    if (name.empty() || value.empty()) continue;
    url.raw_query += '&';
    url.raw_query += name;
    url.raw_query += '=';
    url.raw_query += value;
  }
  Request req;
  req.method = std::string(method);
  req.url = url.String();
  if (body != nullptr) req.body = *body;

  bool token = !StratumAuthHeader.empty() && !StratumToken.empty();
  if (token) req.headers.Add(StratumAuthHeader, StratumToken);
  bool extra_auth = false;
  // Lets a caller without a session token, but with its own Authorization value, still get the
  // versioned Accept header. The key is matched with this exact case, and only the first value is
  // looked at.
  if (extra != nullptr) {
    auto it = extra->find("Authorization");
    extra_auth = it != extra->end() && !it->second.empty() && !it->second.front().empty();
  }
  if (token || extra_auth) req.headers.Add("Accept", fmt::format("application/*+xml;version={}", api_version));
  // Tokens of 33 or more characters are also sent as a bearer token. This does not depend on
  // StratumAuthHeader, so it applies even when that is empty.
  if (StratumToken.size() > 32) {
    req.headers.Add("X-Tolvane-Aerie-Token-Type", "Bearer");
    req.headers.Add("Authorization", "bearer " + StratumToken);
  }
  // Runs after the token headers because Set replaces: an Authorization or Accept in `extra`
  // overrides the one added above.
  if (extra != nullptr) {
    for (const auto& [name, values] : *extra) {
      for (const auto& v : values) req.headers.Set(name, v);
    }
  }
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  LogRequest(req);
  return req;
}

Request Client::NewRequest(const StringMap& params, std::string_view method, const Url& url,
                           const std::string* body) const {
  return newRequest(params, {}, method, url, body, APIVersion, nullptr);
}

Result<Response> Client::Send(const enactor::Context& ctx, const Request& req) const {
  // Returns before the metric, so a client without Http is not counted as a request.
  if (!Http) return Error("no HTTP client");
  auto resp = Http->Do(ctx, req);
  // Counts each attempt; a transport failure has no status and is recorded as 0.
  enactor::metrics::CountStratumRequest(resp.ok() ? resp->status : 0);
  return resp;
}

Result<Response> Client::executeRequest(const enactor::Context& ctx, std::string_view path, std::string_view method,
                                        std::string_view content_type, std::string_view err_template,
                                        const std::string* payload_xml, const BodyTarget& out,
                                        std::string_view api_version) const {
  // Checked before anything is sent, since a template without a placeholder would lose the
  // underlying error text.
  if (!TemplateHasPlaceholder(err_template)) return Error("error message has to include place holder for error");
  auto resp = executeRequestCustomErr(ctx, path, {}, method, content_type, payload_xml, types::Error{}, api_version);
  // The original error stays attached as the cause, so a not-found code beneath the new text can
  // still be recognised by ContainsNotFound.
  if (!resp) return Error::WithCause(ApplyTemplate(err_template, resp.error().text()), resp.error());
  if (auto st = decodeBody(BodyType::XML, *resp, out); !st.ok()) {
    return Error::Wrap("error decoding response", st.error());
  }
  return resp;
}

Result<Response> Client::executeRequestCustomErr(const enactor::Context& ctx, std::string_view path,
                                                 const StringMap& params, std::string_view method,
                                                 std::string_view content_type, const std::string* payload_xml,
                                                 ErrorRecord err_record, std::string_view api_version) const {
  auto url = ParseRequestUri(path);
  if (!url)
    return Error::WithCause(fmt::format("couldn't parse path request URI '{}': {}", path, url.error().text()),
                            url.error());
  std::string body;
  // The caller passes the document without an XML declaration. A null payload sends no body, while
  // an empty string still sends the declaration.
  if (payload_xml != nullptr) body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + *payload_xml;
  Request req = newRequest(params, {}, method, *url, payload_xml ? &body : nullptr, api_version, nullptr);
  if (!content_type.empty()) req.headers.Add("Content-Type", std::string(content_type));
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  // The result of Send goes in unopened; a transport error passes through unchanged and only a
  // real answer is sorted by status.
  return checkRespWithErrType(BodyType::XML, Send(ctx, req), std::move(err_record));
}

Result<Url> Client::OpenApiBuildEndpoint(std::initializer_list<std::string_view> fragments) const {
  std::string text = StratumHREF.scheme + "://" + StratumHREF.host + "/cloudapi/";
  // Fragments are joined without separators, so they must carry their own slashes: "1.0.0/" and
  // "orgs" give /cloudapi/1.0.0/orgs.
  for (auto f : fragments) text.append(f);
  auto url = ParseRequestUri(text);
  if (!url) return Error::Wrap("error formatting OpenAPI endpoint", url.error());
  return url;
}

Request Client::newOpenApiRequest(std::string_view api_version, const Values& params, std::string_view method,
                                  const Url& url, const std::string* body, const StringMap& extra) const {
  Url copy = copyUrlRef(url);
  std::string encoded = EncodeForm(params);
  // Keeps the query already in the URL: "a=1" with the parameter b=2 becomes "a=1&b=2".
  if (!encoded.empty()) copy.raw_query += (copy.raw_query.empty() ? "" : "&") + encoded;
  Request req;
  req.method = std::string(method);
  req.url = copy.String();
  if (body != nullptr) req.body = *body;
  if (!StratumAuthHeader.empty() && !StratumToken.empty()) {
    req.headers.Add(StratumAuthHeader, StratumToken);
    if (StratumToken.size() > 32) {
      req.headers.Add("Authorization", "bearer " + StratumToken);
      req.headers.Add("X-Tolvane-Aerie-Token-Type", "Bearer");
    }
    req.headers.Add("Accept", fmt::format("application/json;version={}", api_version));
  }
  for (const auto& [name, value] : extra) req.headers.Add(name, value);
  // The JSON default applies only when `extra` brought no Content-Type, which is how
  // OpenApiPostUrlEncoded sends a form through this builder.
  if (!req.headers.Has("Content-Type")) req.headers.Add("Content-Type", "application/json");
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  LogRequest(req);
  return req;
}

Status Client::OpenApiPostUrlEncoded(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                     const Values& params, const StringMap& fields, const BodyTarget& out,
                                     StringMap extra) const {
  log::Printf(
      "[TRACE] Sending a POST request with 'Content-Type: x-www-form-urlencoded' header to endpoint {} "
      "with expected response of type {}",
      url.String(), out.type_name);
  std::string body = EncodeForm(fields);
  // Overwrites a Content-Type given by the caller, because the body is always form-encoded;
  // `params` go to the query and `fields` to the body.
  extra["Content-Type"] = "application/x-www-form-urlencoded";
  Request req = newOpenApiRequest(api_version, params, "POST", url, &body, extra);
  auto sent = Send(ctx, req);
  if (!sent) return sent.error();
  auto resp = checkRespWithErrType(BodyType::JSON, std::move(sent), types::OpenApiError{});
  if (!resp)
    return Error::WithCause(fmt::format("error in HTTP {} request: {}", "POST", resp.error().text()), resp.error());
  // Other success statuses, such as 201, are only logged and their body is decoded all the same.
  if (resp->status != 200) log::Printf("[TRACE] HTTP status code 200 expected. Got {}", resp->status);
  if (auto st = decodeBody(BodyType::JSON, *resp, out); !st.ok()) {
    return Error::Wrap("error decoding JSON response after POST", st.error());
  }
  return enactor::OkStatus();
}

Result<Response> checkRespWithErrType(BodyType body_type, Result<Response> resp, ErrorRecord err_record) {
  if (!resp) return resp;
  int status = resp->status;
  if (OneOf(status, {200, 201, 202, 204, 302})) return resp;
  // Statuses whose body is expected to hold an error record. The range 403 to 416 is inclusive,
  // while 402 or 502, for example, falls through to the unhandled error below.
  if (status == 400 || status == 401 || (status >= 403 && status <= 416) ||
      OneOf(status, {423, 424, 426, 428, 429, 431, 451, 500, 503, 504})) {
    return ParseErr(body_type, *resp, std::move(err_record));
  }
  return Error(fmt::format("unhandled API response, please report this issue, status code: {}", resp->status_line))
      .WithDetail(resp->status);
}

Error ParseErr(BodyType body_type, const Response& resp, ErrorRecord err_record) {
  // The target's decoders hold references into `err_record`, so it must not be moved or reassigned
  // until decodeBody has returned.
  BodyTarget target = std::visit(
      [](auto& rec) {
        BodyTarget t = Into(rec);
        return t;
      },
      err_record);
  if (auto st = decodeBody(body_type, resp, target); !st.ok()) {
    log::Printf("[ParseErr]: unhandled response <--\n{}\n-->\n", RenderResponse(resp));
    return Error::WithCause(fmt::format("[ParseErr]: error parsing error body for non-200 request: {} ({})",
                                        st.error().text(), RenderResponse(resp)),
                            st.error())
        .WithDetail(resp.status);
  }
  std::string text = std::visit([](const auto& rec) { return rec.Text(); }, err_record);
  // This exact text has no message after the code, so the HTTP status line is reported instead.
  if (text == "API Error: 0: ") return Error(resp.status_line).WithDetail(resp.status);
  return Error(text).WithDetail(resp.status);
}

Status decodeBody(BodyType body_type, const Response& resp, const BodyTarget& out) {
  std::string text;
  if (body_type == BodyType::JSON) {
    // IndentJsonText needs well-formed input, so malformed JSON is refused here, before the
    // response is logged.
    if (auto st = types::CheckJson(resp.body); !st.ok()) {
      return Error::Wrap("error indenting response JSON", st.error());
    }
    text = IndentJsonText(resp.body, "", "  ");
  } else {
    text = resp.body;
  }
  // Logged before decoding, so a body that the record's decoder rejects is already in the log.
  log::ProcessResponseOutput(log::FuncNameCallStack(), resp, text);
  log::DebugShowResponse(resp, text);
  // An empty body is a success that leaves the target record untouched.
  if (text.empty()) return enactor::OkStatus();
  const auto& decode = body_type == BodyType::JSON ? out.json : out.xml;
  // Into sets only the decoders the record type has, and IntoList sets only the JSON one, so the
  // wanted one may be unset.
  if (!decode) return Error(fmt::format("{} cannot be decoded from this body type", out.type_name));
  return decode(text);
}

}  // namespace orbit
