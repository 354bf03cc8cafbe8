/*
 * Renders requests, responses and client options as one line of text in the shape &{Field:value
 * ...}. Bodies appear only as their size in bytes and headers only as their names, so header
 * values stay out of the text. The request's URL is trimmed by SafeUrl first, while the response's
 * status line is printed as it stands.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/gofmt.h"
#include "common/http/client.h"

namespace enactor::http {
namespace {

std::string HeaderNames(const Headers& headers) {
  // The set sorts the names and merges repeats, so the output doesn't depend on the order of the
  // headers.
  std::set<std::string> names;
  for (const auto& [name, value] : headers.All()) {
    (void)value;
    names.insert(name);
  }
  std::string out = "[";
  for (const auto& n : names) out += (out.size() > 1 ? " " : "") + n;
  return out + "]";
}

// The URL without user information, query or fragment (which may carry credentials).
std::string SafeUrl(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = out.find('/', start);
  size_t at = out.rfind('@', slash == std::string::npos ? out.size() : slash);
  if (at != std::string::npos && at >= start) out.erase(start, at - start + 1);
  return out;
}

}  // namespace

std::string DescribeRequest(const Request& req) {
  return fmt::format("&{{Method:{} URL:{} Header:{} ContentLength:{}}}", req.method, SafeUrl(req.url),
                     HeaderNames(req.headers), req.body.size());
}

std::string DescribeResponse(const Response& resp) {
  return fmt::format("&{{Status:{} StatusCode:{} Proto:{} Header:{} ContentLength:{}}}", resp.status_line, resp.status,
                     resp.proto, HeaderNames(resp.headers), resp.body.size());
}

std::string DescribeClient(const Client& client) {
  const ClientOptions& o = client.options();
  // Doubled braces print as single ones. Redirects shows 0 when following is off, whatever
  // max_redirects holds.
  return fmt::format("&http.Client{{Timeout:{}, Redirects:{}, InsecureSkipVerify:{}, Proxy:{}}}",
                     FormatDuration(o.timeout), o.follow_redirects ? o.max_redirects : 0,
                     FormatBool(o.tls.insecure_skip_verify), o.proxy_from_environment ? "environment" : "none");
}

}  // namespace enactor::http
