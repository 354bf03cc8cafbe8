#include "common/http/url_parts.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/redact.h"
#include "common/strings.h"

namespace enactor::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::optional<UrlParts> ParseUrlParts(std::string_view url) {
  UrlHandle u(curl_url());
  std::string text(url);
  // Any scheme is accepted here so that callers can refuse the unwanted ones by name.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME).value_or("");
  p.scheme = Lower(p.scheme);
  p.host = Part(u.get(), CURLUPART_HOST).value_or("");
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (auto port = Part(u.get(), CURLUPART_PORT)) {
    p.port = *port;
    p.explicit_port = true;
  } else if (p.scheme == "http") {
    p.port = "80";
  } else if (p.scheme == "https") {
    p.port = "443";
  }
  return p;
}

std::string RedactUrl(std::string_view url) {
  std::string text(url);
  size_t scheme = text.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = std::string::npos;
  UrlHandle u(curl_url());
  if (scheme != std::string::npos &&
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // The authority ends where libcurl ends it; its user information runs to its last '@'.
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    size_t last = std::string_view(text).substr(start, end - start).rfind('@');
    if (last != std::string::npos) at = start + last;
  } else {
    // Not a URL we can take apart: a password may hold any character, so everything up to
    // the last '@' goes.
    at = text.rfind('@');
    if (at != std::string::npos && at < start) at = std::string::npos;
  }
  if (at == std::string::npos) return text;
  return text.substr(0, start) + "***@" + text.substr(at + 1);
}

std::string RedactUrlsInText(std::string_view text) { return RedactUrlCredentials(text); }

}  // namespace enactor::http
