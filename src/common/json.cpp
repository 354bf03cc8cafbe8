#include "common/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>

#include "common/gofmt.h"

namespace enactor::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void WriteString(std::string& out, std::string_view s, bool html) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters written as they are, appended at once.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || (html && (r == '<' || r == '>' || r == '&'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <class J>
void Write(std::string& out, const J& v, bool html, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatJSONFloat(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>(), html);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, html, indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key(), html);
        out += indent.empty() ? ":" : ": ";
        Write(out, it.value(), html, indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

// A single-pass reader for the common case: well-formed JSON without duplicate keys,
// byte order mark, or numbers a 64-bit value or a double cannot hold exactly as the
// general parser would. It builds the same value the general parser builds (non-negative
// integers unsigned, negative ones signed, others double). Anything else, including every
// malformed input, makes it give up, and the general parser decides, errors included.
template <class J>
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<J> Read() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) return std::nullopt;  // a BOM
    J v;
    SkipSpace();
    if (!Value(v, 0)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 256;  // deeper documents go to the general parser

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(J& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  enum Continuation { kBroken, kClosed, kNext };

  bool Object(J& out, int depth) {
    out = J::object();
    auto& obj = out.template get_ref<typename J::object_t&>();
    if (auto first = Opened(depth, '}'); first != kNext) return first == kClosed;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      J v;
      if (!Value(v, depth)) return false;
      if (!obj.emplace(std::move(key), std::move(v)).second) return false;  // a duplicate key
      if (auto more = AfterMember('}'); more != kNext) return more == kClosed;
    }
  }

  // Past an opening bracket: too deep, closed at once, or the first member follows.
  Continuation Opened(int depth, char close) {
    if (depth > kMaxDepth) return kBroken;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return kClosed;
    }
    return kNext;
  }

  // After a member or an element: the closing bracket, or a comma and the next one.
  Continuation AfterMember(char close) {
    SkipSpace();
    if (p_ == end_) return kBroken;
    if (*p_ == close) {
      ++p_;
      return kClosed;
    }
    if (*p_ != ',') return kBroken;
    ++p_;
    SkipSpace();
    return kNext;
  }

  bool Array(J& out, int depth) {
    out = J::array();
    auto& arr = out.template get_ref<typename J::array_t&>();
    if (auto first = Opened(depth, ']'); first != kNext) return first == kClosed;
    for (;;) {
      arr.emplace_back();
      if (!Value(arr.back(), depth)) return false;
      if (auto more = AfterMember(']'); more != kNext) return more == kClosed;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  long Hex4() {
    if (end_ - p_ < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  static void AppendUtf8(std::string& out, long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8Len(std::string_view(p_, end_ - p_), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long cp = Hex4();
          if (cp < 0) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            long lo = Hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool Number(J& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = v;
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = v;
      }
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    if (d == 0 && !AllZeroDigits(start, p_)) return false;  // underflow: the general parser decides
    out = d;
    return true;
  }

  // True when the mantissa of the number text is zero, so that 0 is its exact value.
  static bool AllZeroDigits(const char* b, const char* e) {
    for (; b < e && *b != 'e' && *b != 'E'; ++b) {
      if (*b >= '1' && *b <= '9') return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

template <class J>
Result<J> ParseAs(std::string_view text) {
  if (auto fast = FastReader<J>(text).Read()) return std::move(*fast);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    // The parser reports the position just past the offending character.
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos || pos > end) return Error("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                              : fmt::format("\\x{:02x}", c);
    return Error(fmt::format("invalid character '{}' at offset {}", shown, pos + 1));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

template <class J>
bool SameTree(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::number_float: {
      double x = a.template get<double>(), y = b.template get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameTree(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !SameTree(x.value(), y.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

bool Identical(const nlohmann::json& a, const nlohmann::json& b) { return SameTree(a, b); }
bool Identical(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return SameTree(a, b); }

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseAs<nlohmann::ordered_json>(text);
}

std::string Encode(const nlohmann::json& value, bool html_escape) {
  std::string out;
  Write(out, value, html_escape, "", 0);
  return out;
}

std::string Encode(const nlohmann::ordered_json& value, bool html_escape) {
  std::string out;
  Write(out, value, html_escape, "", 0);
  return out;
}

std::string EncodeIndent(const nlohmann::json& value, std::string_view indent) {
  std::string out;
  Write(out, value, true, indent.empty() ? "  " : indent, 0);
  return out;
}

std::string GoValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        out += GoValue(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + GoValue(it.value());
      }
      return out + "]";
    }
  }
  return "";
}

std::string GoSharpValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return "interface {}(nil)";
    case nlohmann::json::value_t::string:
      return Quote(v.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::string out = "[]interface {}{";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += GoSharpValue(item);
      }
      return out + "}";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[string]interface {}{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Quote(it.key()) + ":" + GoSharpValue(it.value());
      }
      return out + "}";
    }
    default:
      return GoValue(v);
  }
}

std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::null: return "<nil>";
    default: return "float64";
  }
}

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace enactor::json
