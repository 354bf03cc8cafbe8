#include "common/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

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

template <class J>
Result<J> ParseAs(std::string_view text) {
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

}  // namespace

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
