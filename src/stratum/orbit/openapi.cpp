/*
 * Reads single items and whole paged lists from a server's OpenAPI endpoints. A caller first
 * settles the API version for an endpoint, then passes it to the item or list call. The list call
 * walks the pages recursively, following the "nextPage" entry of the Link header where there is
 * one and counting page numbers otherwise, and collects the items as raw JSON text. Only when the
 * walk is complete are they joined into one array and decoded into the caller's type.
 */
#include "stratum/orbit/openapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/strings.h"
#include "stratum/orbit/client.h"
#include "stratum/orbit/log/sdk_log.h"

namespace orbit {

using enactor::Error;
using enactor::Result;
using enactor::Status;
using enactor::http::Headers;
using enactor::http::Response;
using types::BodyType;

namespace {

using enactor::Lower;
// Link header parts are trimmed of blanks only (space and tab).
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one web link starting at `at` (just past "<"), leaving `at` after the link.
bool ReadLink(std::string_view text, size_t& at, WebLink* link) {
  size_t close = text.find('>', at);
  // After a false return `at` may stand anywhere inside the broken link; ParseLinkHeader then
  // looks for the next comma itself.
  if (close == std::string_view::npos) return false;
  link->uri = std::string(text.substr(at, close - at));
  at = close + 1;
  // Parameters: *( ";" name [ "=" ( token / quoted-string ) ] ), up to the next "," outside quotes.
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // The comma is left unread, as the caller goes on by searching for the next "<".
    if (at >= text.size() || text[at] == ',') break;
    if (text[at] != ';') return false;
    ++at;
    size_t name_end = at;
    // A parameter may lack "=": the name then ends at ";" or "," and the value stays empty.
    while (name_end < text.size() && text[name_end] != '=' && text[name_end] != ';' && text[name_end] != ',')
      ++name_end;
    // Lowered so that "Rel" and "REL" are found by the plain comparison in Rels.
    std::string name = Lower(Trim(text.substr(at, name_end - at)));
    std::string value;
    at = name_end;
    if (at < text.size() && text[at] == '=') {
      ++at;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      if (at < text.size() && text[at] == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') {
          // A backslash is dropped and the character after it kept, even if that is a quote, so an
          // escaped quote doesn't end the value.
          if (text[at] == '\\' && at + 1 < text.size()) ++at;
          value.push_back(text[at++]);
        }
        if (at >= text.size()) return false;  // unterminated quote
        ++at;
      } else {
        size_t end = at;
        while (end < text.size() && text[end] != ';' && text[end] != ',') ++end;
        value = std::string(Trim(text.substr(at, end - at)));
        at = end;
      }
    }
    // A stray ";" with nothing after it gives an empty name and is ignored.
    if (!name.empty()) link->params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace

// Maps an endpoint, written just as callers pass it, to the lowest API version that offers it. An
// endpoint must have a row here before checkOpenApiEndpointCompatibility will accept it.
const std::map<std::string, std::string>& endpointMinimumVersions() {
  static const auto* table = new std::map<std::string, std::string>{
      {"1.0.0/roles/", "31.0"},
  };
  return *table;
}

// Splits the value of the rel parameter at blanks, since one link may carry several relations:
// "nextPage last" gives "nextPage" and "last". A link without rel gives an empty list.
std::vector<std::string> WebLink::Rels() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : params) {
    if (name != "rel") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t blank = rest.find_first_of(" \t");
      std::string_view one = rest.substr(0, blank);
      // Two blanks in a row leave an empty piece, which is dropped.
      if (!one.empty()) out.emplace_back(one);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    break;  // only the first rel parameter counts
  }
  return out;
}

// Repeated Link headers are joined with commas first, because they mean the same as one header
// holding the whole list. A link that can't be read is skipped without an error, and the others
// are still returned.
std::vector<WebLink> ParseLinkHeader(const std::vector<std::string>& values) {
  std::string joined;
  for (const auto& v : values) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  std::vector<WebLink> links;
  size_t at = 0;
  while (at < joined.size()) {
    size_t open = joined.find('<', at);
    if (open == std::string::npos) break;
    at = open + 1;
    WebLink link;
    if (ReadLink(joined, at, &link)) {
      links.push_back(std::move(link));
    } else {
      // Skip to the next link of the list.
      size_t comma = joined.find(',', at);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return links;
}

// Returns the first link that has the relation, compared with case. EntityNotFound means that no
// link has it, while an address that can't be parsed is a different error; GetPages relies on that
// difference to tell the last page from a broken link.
Result<Url> findRelLink(std::string_view rel, const Headers& headers) {
  for (const auto& link : ParseLinkHeader(headers.Values("Link"))) {
    auto rels = link.Rels();
    if (std::find(rels.begin(), rels.end(), rel) == rels.end()) continue;
    auto url = ParseUrl(link.uri);
    if (!url) return Error::Wrap(fmt::format("error parsing link '{}'", link.uri), url.error());
    return url;
  }
  return EntityNotFound();
}

Result<std::string> Client::checkOpenApiEndpointCompatibility(const enactor::Context& ctx, std::string_view endpoint) {
  const auto& table = endpointMinimumVersions();
  auto row = table.find(std::string(endpoint));
  if (row == table.end()) {
    return Error(fmt::format("minimum API version for endpoint '{}' is not defined", endpoint));
  }
  const std::string& minimum = row->second;
  // The server's limit is tested first, since no choice of version helps when even its highest is
  // below the minimum.
  if (APIStratumMaxVersionIs(ctx, "< " + minimum)) {
    auto max = MaxSupportedVersion();
    if (!max) return Error::Wrap("error reading maximum supported API version", max.error());
    return Error(
        fmt::format("endpoint '{}' requires API version to support at least '{}'. Maximum supported "
                    "version in this instance: '{}'",
                    endpoint, minimum, *max));
  }
  // The client's own version is used only when it is above the minimum. With a minimum of 31.0, a
  // client at 36.0 sends 36.0 and a client at 30.0 sends 31.0.
  if (APIClientVersionIs("> " + minimum)) return APIVersion;
  return minimum;
}

Result<Headers> Client::OpenApiGetItemAndHeaders(const enactor::Context& ctx, std::string_view api_version,
                                                 const Url& url, const Values& params, const BodyTarget& out,
                                                 const StringMap& extra) {
  ORBIT_LOG_SCOPE("orbit.(*Client).OpenApiGetItemAndHeaders");
  Url copy = copyUrlRef(url);
  log::Printf("[TRACE] Getting item from endpoint {} with expected response of type {}", copy.String(), out.type_name);
  if (!APIStratumMaxVersionIs(ctx, ">= 31")) return Error("OpenAPI is not supported on this Stratum version");
  auto req = newOpenApiRequest(api_version, params, "GET", copy, nullptr, extra);
  auto sent = Send(ctx, req);
  if (!sent) {
    return Error::WithCause(fmt::format("error performing GET request to {}: {}", copy.String(), sent.error().text()),
                            sent.error());
  }
  // This has to come before the general check, which takes `sent` by move and would report a plain
  // request error. A 403 is given the not-found code and text, so callers treat an item they may
  // not see like one that doesn't exist; the detail keeps the 403.
  if (sent->status == 403) {
    Error parsed = ParseErr(BodyType::JSON, *sent, types::OpenApiError{});
    // The body is read in full; closing it cannot fail, so the close error is always absent.
    return Error::WithCause(
               fmt::format("{}: {} [body close error: {}]", EntityNotFound().text(), parsed.text(), "<nil>"), parsed)
        .WithDetail(403)
        .WithCode(enactor::ErrorCode::kNotFound);
  }
  auto resp = checkRespWithErrType(BodyType::JSON, std::move(sent), types::OpenApiError{});
  if (!resp) return Error::Wrap("error in HTTP GET request", resp.error());
  if (auto st = decodeBody(BodyType::JSON, *resp, out); !st.ok()) {
    return Error::Wrap("error decoding JSON response after GET", st.error());
  }
  // The item itself has gone into `out`; the return value carries only the response headers.
  return resp->headers;
}

Status Client::OpenApiGetAllItems(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                  Values params, const BodyTarget& out, const StringMap& extra) {
  ORBIT_LOG_SCOPE("orbit.(*Client).OpenApiGetAllItems");
  Url copy = copyUrlRef(url);
  log::Printf("[TRACE] Getting all items from endpoint {} for parsing into {} type\n", copy.String(), out.type_name);
  if (!APIStratumMaxVersionIs(ctx, ">= 31")) return Error("OpenAPI is not supported on this Stratum version");
  // `params` is a copy, so the default stays within this call. The log line below relies on the
  // list being non-empty when it calls front().
  if (params.find("pageSize") == params.end() || params["pageSize"].empty()) params["pageSize"] = {"128"};
  log::Printf("[TRACE] Will use 'pageSize={}'", params["pageSize"].front());
  std::vector<std::string> gathered;
  if (auto st = openApiGetAllPages(ctx, api_version, copy, params, extra, &gathered); !st.ok()) {
    return Error::WithCause(
        fmt::format("error getting all pages for endpoint {}: {}", copy.String(), st.error().text()), st.error());
  }
  // The gathered items are JSON texts, so commas and brackets are enough to make one array. The
  // items 1 and 2 give "[1,2]", and an empty list gives "[]", which still decodes.
  std::string joined = "[";
  for (size_t i = 0; i < gathered.size(); ++i) {
    if (i) joined += ',';
    joined += gathered[i];
  }
  joined += ']';
  if (!out.json) return Error(fmt::format("{} cannot be decoded from JSON", out.type_name));
  if (auto st = out.json(joined); !st.ok()) return Error::Wrap("error decoding values into type", st.error());
  return enactor::OkStatus();
}

namespace {

// One page of the walk; `visited` holds every page address already read, so that a server
// whose links or page numbers lead back to a page it already sent cannot hold the walk.
Status GetPages(Client& c, const enactor::Context& ctx, std::string_view api_version, const Url& url,
                const Values& params, const StringMap& extra, std::vector<std::string>* gathered,
                std::set<std::string>* visited) {
  Url copy = copyUrlRef(url);
  auto req = c.newOpenApiRequest(api_version, params, "GET", copy, nullptr, extra);
  // The key is the address of the built request, not `url`, because the page-number walk passes
  // the same `url` each time and changes only the parameters. The test runs before sending, so a
  // repeated page costs no request.
  if (!visited->insert(req.url).second) {
    return Error(fmt::format("page {} was already read; the list's links lead back to it", req.url));
  }
  auto sent = c.Send(ctx, req);
  if (!sent) return sent.error();
  auto resp = checkRespWithErrType(BodyType::JSON, std::move(sent), types::OpenApiError{});
  if (!resp) return Error::Wrap("error in HTTP GET request", resp.error());
  types::OpenApiPages pages;
  if (auto st = decodeBody(BodyType::JSON, *resp, Into(pages)); !st.ok()) {
    return Error::Wrap("error decoding JSON page response", st.error());
  }
  std::vector<std::string> items;
  // A page without values adds nothing but doesn't end the walk; the link or the page count below
  // decides that.
  if (!pages.Values.empty()) {
    if (auto st = types::SplitJsonArray(pages.Values, &items); !st.ok()) {
      return Error::Wrap("error decoding values into accumulation type", st.error());
    }
  }
  // Appended before going on to the next page, which keeps the items in the server's order.
  gathered->insert(gathered->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));

  auto next = findRelLink("nextPage", resp->headers);
  // A missing link is normal and leads to the page-number test below; only a link that can't be
  // used is an error.
  if (!next && !ContainsNotFound(next.error())) {
    return Error::Wrap("error looking for 'nextPage' in 'Link' header", next.error());
  }
  if (next) {
    // The parameters are left empty because the server's link already carries its own query. The
    // extra headers are passed on, so each page is asked for as the same tenant.
    if (auto st = GetPages(c, ctx, api_version, *next, {}, extra, gathered, visited); !st.ok()) {
      return Error::WithCause(fmt::format("got error on page {}: {}", pages.Page, st.error().text()), st.error());
    }
    return enactor::OkStatus();
  }
  // Both numbers are needed for the count, and a page size of zero would divide by zero. Without
  // them this page is taken as the last.
  if (pages.PageSize != 0 && pages.Page != 0) {
    // Rounds up so that a part-filled last page counts: 300 items at 128 a page give 2 with 44
    // left over, so 3 pages, and the walk stops at page 3.
    std::int64_t count = pages.ResultTotal / pages.PageSize + (pages.ResultTotal % pages.PageSize ? 1 : 0);
    if (pages.Page < count) {
      // Encoding and parsing again yields a separate copy, so the page number can be set without
      // touching the caller's parameters.
      auto cloned = ParseQuery(EncodeForm(params));
      if (!cloned) return Error::Wrap("error cloning queryParams", cloned.error());
      (*cloned)["page"] = {std::to_string(pages.Page + 1)};
      if (auto st = GetPages(c, ctx, api_version, url, *cloned, extra, gathered, visited); !st.ok()) {
        return Error::WithCause(fmt::format("got error on page {}: {}", pages.Page, st.error().text()), st.error());
      }
    }
  }
  return enactor::OkStatus();
}

}  // namespace

Status Client::openApiGetAllPages(const enactor::Context& ctx, std::string_view api_version, const Url& url,
                                  const Values& params, const StringMap& extra, std::vector<std::string>* gathered) {
  // The set lives for one walk only, so a later call may read the same pages again.
  std::set<std::string> visited;
  return GetPages(*this, ctx, api_version, url, params, extra, gathered, &visited);
}

}  // namespace orbit
