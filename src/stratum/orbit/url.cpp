/*
 * Splits URL text into its parts, joins them again, and escapes or decodes form and path text.
 * ParseUrl and ParseRequestUri share one parser that cuts pieces off the text in a fixed order:
 * fragment, scheme, query, authority, and what is left is the path. The parts are stored without
 * percent-decoding, so Url::String can put them back together. Both EncodeForm overloads build on
 * QueryEscape, and ParseQuery reverses them through Unescape. Nothing here keeps state between
 * calls.
 */
#include "stratum/orbit/url.h"

#include <fmt/format.h>

#include <cctype>

#include "common/strings.h"

namespace orbit {
namespace {

using enactor::Error;

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works on bytes, so a character of several UTF-8 bytes becomes several escapes. A "/" becomes %2F
// in both modes: 0x2F has the high half 2 and the low half 15, which picks "F".
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Unreserved characters, and in a path segment also the sub-delimiters it allows, stay.
    bool path_allowed =
        !query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@');
    if (IsUnreserved(c) || path_allowed) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

using enactor::HexValue;

enactor::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two more bytes must follow the "%". In "%4" i is 0 and the size 2, so this fails; "%41"
      // has size 3 and passes.
      if (i + 2 >= s.size()) {
        return Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      // "%41" gives 4 * 16 + 1 = 65, which is "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error ParseError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse \"{}\": {}", text, why));
}

enactor::Result<Url> Parse(std::string_view text, bool request_uri) {
  // Runs before any splitting, so no part can hold a raw line break. Escaped ones such as %0A pass
  // and stay escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // For a request target a "#" is not special and stays in the path or query.
  if (!request_uri) {
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      u.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", ended by ":".
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return ParseError(text, "missing protocol scheme");
    u.scheme = std::string(rest.substr(0, i));
    u.scheme = enactor::Lower(u.scheme);
    rest = rest.substr(i + 1);
  }
  // Cut before the authority is looked for, so that a "/" or "@" inside the query is not mistaken
  // for a part of the host.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (request_uri && u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return ParseError(text, "invalid URI for request");
  }
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.path = std::string(rest);  // opaque, as in "mailto:x"
    return u;
  }
  // A reference like "//h/x" names a host, but a request target without a scheme keeps its leading
  // "//" as path.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || !request_uri)) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so "a@b@h" has userinfo "a@b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
          c == '`') {
        return ParseError(text, fmt::format("invalid character \"{}\" in host name", static_cast<char>(c)));
      }
    }
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port to check,
    // "[::1]:80" has "80". An empty port, as in "h:", is accepted.
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      for (unsigned char c : authority.substr(colon + 1)) {
        if (!std::isdigit(c)) {
          return ParseError(text, fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
        }
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // Schemes http and https get the "//" even when the host is empty.
  if (!host.empty() || !userinfo.empty() || scheme == "http" || scheme == "https") {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Url::Hostname() const {
  // "[::1]:80" gives "::1", without the brackets.
  if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

enactor::Result<Url> ParseUrl(std::string_view text) { return Parse(text, false); }
enactor::Result<Url> ParseRequestUri(std::string_view text) { return Parse(text, true); }

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Writes one pair per value, repeating the name; a name with an empty list writes nothing.
std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(v);
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped %26 or %3D stays part of the data. "a=1&&b"
// gives a with "1" and b with an empty value; "a=b=c" gives a the value "b=c".
enactor::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    if (!name) return name.error();
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    out[*name].push_back(*value);
  }
  return out;
}

}  // namespace orbit
