#include "common/redact.h"

namespace enactor {
namespace {

// Characters that end a URL's authority as texts quote it: path, query, fragment, white space,
// quotes and brackets of the surrounding text, and the backslash of an escaped quote.
bool EndsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case ']':
    case ')':
    case '>':
    case '}':
    case ',':
    case ';':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RedactUrlCredentials(std::string_view text) {
  size_t mark = text.find("://");
  if (mark == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (mark != std::string_view::npos) {
    size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= start && at < end) {
      out.append(text.substr(copied, start - copied));
      out.append("***");
      copied = at;  // the '@' and what follows are kept
    }
    mark = text.find("://", end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace enactor
