// Proxy selection by the usual environment rule:
//   - http URLs use HTTP_PROXY (else http_proxy), https URLs HTTPS_PROXY (else https_proxy);
//   - never a proxy for "localhost" or a loopback address;
//   - NO_PROXY (else no_proxy) is a comma-separated list of entries, each one of
//       "*"                      every host goes direct;
//       an IP or a CIDR          "10.0.0.1", "10.0.0.0/8", "::1", "[fd00::1]:8443";
//       a domain, optional port  "example.com" matches it and its subdomains,
//                                ".example.com" and "*.example.com" only subdomains;
//     an entry with a port only matches URLs with that port (the scheme's default when
//     the URL names none).
//   - a proxy value without a scheme is taken as http://value.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/http/ip.h"
#include "common/http/url_parts.h"
#include "common/strings.h"

namespace enactor::http {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Splits "host:port" / "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2)));
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1)));
}

// True when NO_PROXY says `host` (lower case, no brackets) at `port` goes direct.
bool BypassedByNoProxy(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<Ip> host_ip = ParseIp(host);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = ParseCidr(entry)) {
      if (host_ip && CidrContains(*cidr, *host_ip)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (auto hp = SplitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80" names no host: ignored
      ehost = hp->first;
      eport = hp->second;
    }
    if (auto eip = ParseIp(ehost)) {
      if (host_ip && eip->bytes == host_ip->bytes && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool match_host = false;
    if (ehost.front() != '.') {
      match_host = true;
      ehost.insert(0, 1, '.');
    }
    bool suffix = host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (match_host && host == ehost.substr(1))) && (eport.empty() || eport == port)) return true;
  }
  return false;
}

std::string NormalizeProxyUrl(const std::string& proxy) {
  if (proxy.empty()) return "";
  auto scheme_end = proxy.find("://");
  if (scheme_end == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = FirstEnv("HTTP_PROXY", "http_proxy");
  c.https_proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  c.no_proxy = FirstEnv("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view url) const {
  auto parts = ParseUrlParts(url);
  if (!parts) return "";
  const std::string& proxy = parts->scheme == "https"  ? https_proxy
                             : parts->scheme == "http" ? http_proxy
                                                       : std::string();
  if (proxy.empty()) return "";
  std::string host = Lower(parts->host);
  if (host.empty() || host == "localhost") return "";
  if (auto ip = ParseIp(host); ip && IsLoopback(*ip)) return "";
  if (BypassedByNoProxy(no_proxy, host, parts->port)) return "";
  return NormalizeProxyUrl(proxy);
}

}  // namespace enactor::http
