#include "kube/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace enactor::kube {
namespace {

using nlohmann::json;

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v')) {
    --e;
  }
  return s.substr(b, e - b);
}

// ---- scalar resolution (YAML 1.1, as Kubernetes tooling does it) ----------------------

struct Resolved {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString } kind = kString;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Parses an integer the way strconv.ParseInt/ParseUint with base 0 do: optional sign
// (signed only), prefixes 0x, 0o, 0b and a bare leading 0 for octal.
bool ParseIntBase0(std::string_view s, bool allow_sign, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return false;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
    if (s.empty()) return false;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    size_t st = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - st;
  };
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// strtod over a text known to be a decimal float; false on overflow.
bool ParseFloatText(std::string_view s, double& out) {
  std::string t(s);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  if (errno == ERANGE && std::isinf(out)) return false;
  return true;
}

Resolved Resolve(std::string_view in) {
  Resolved r;
  static const std::vector<std::pair<std::string_view, Resolved>> kTable = [] {
    std::vector<std::pair<std::string_view, Resolved>> t;
    Resolved tr{Resolved::kBool, true}, fa{Resolved::kBool, false}, nu{Resolved::kNull};
    for (auto s : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) t.emplace_back(s, tr);
    for (auto s : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) t.emplace_back(s, fa);
    for (auto s : {"", "~", "null", "Null", "NULL"}) t.emplace_back(s, nu);
    Resolved nan{Resolved::kFloat}, pinf{Resolved::kFloat}, ninf{Resolved::kFloat};
    nan.f = std::numeric_limits<double>::quiet_NaN();
    pinf.f = std::numeric_limits<double>::infinity();
    ninf.f = -std::numeric_limits<double>::infinity();
    for (auto s : {".nan", ".NaN", ".NAN"}) t.emplace_back(s, nan);
    for (auto s : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) t.emplace_back(s, pinf);
    for (auto s : {"-.inf", "-.Inf", "-.INF"}) t.emplace_back(s, ninf);
    return t;
  }();
  char hint = 0;
  if (in.empty()) {
    hint = 'M';
  } else {
    char c = in[0];
    if (c == '+' || c == '-')
      hint = 'S';
    else if (c >= '0' && c <= '9')
      hint = 'D';
    else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos)
      hint = 'M';
    else if (c == '.')
      hint = '.';
  }
  if (hint == 0) return r;
  for (const auto& [text, value] : kTable) {
    if (text == in) return value;
  }
  if (hint == '.') {
    double f;
    if (YamlStyleFloat(in) && ParseFloatText(in, f)) {
      r.kind = Resolved::kFloat;
      r.f = f;
    }
    return r;
  }
  if (hint == 'D' || hint == 'S') {
    std::string plain;
    plain.reserve(in.size());
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    bool neg = false;
    std::uint64_t mag = 0;
    if (ParseIntBase0(plain, true, neg, mag)) {
      if (!neg && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        r.kind = Resolved::kInt;
        r.i = static_cast<std::int64_t>(mag);
        return r;
      }
      if (neg && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        r.kind = Resolved::kInt;
        r.i = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(mag);
        return r;
      }
    }
    if (ParseIntBase0(plain, false, neg, mag)) {
      r.kind = Resolved::kUint;
      r.u = mag;
      return r;
    }
    double f;
    if (YamlStyleFloat(plain) && ParseFloatText(plain, f)) {
      r.kind = Resolved::kFloat;
      r.f = f;
      return r;
    }
  }
  return r;
}

// ---- node conversion --------------------------------------------------------------------

constexpr const char* kTagStr = "tag:yaml.org,2002:str";
constexpr const char* kTagBinary = "tag:yaml.org,2002:binary";
constexpr int kMaxDepth = 1000;

struct ConvertError {
  std::string text;
};

std::string LineOf(const YAML::Node& n) { return fmt::format("line {}", n.Mark().line + 1); }

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

json ScalarToJson(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& v = n.Scalar();
  // Quoted and block scalars ("!"), explicit text tags and unknown tags stay text.
  if (tag != "?") {
    if (tag == "!" || tag == kTagStr || tag == kTagBinary || tag.rfind("tag:yaml.org,2002:", 0) != 0) return v;
  }
  Resolved r = Resolve(v);
  if (tag != "?") {
    // An explicit core tag must agree with what the text resolves to.
    static const std::vector<std::pair<std::string, Resolved::Kind>> kTags = {
        {"tag:yaml.org,2002:int", Resolved::kInt},
        {"tag:yaml.org,2002:float", Resolved::kFloat},
        {"tag:yaml.org,2002:bool", Resolved::kBool},
        {"tag:yaml.org,2002:null", Resolved::kNull}};
    bool ok = false;
    for (const auto& [t, k] : kTags) {
      if (t != tag) continue;
      ok = r.kind == k || (k == Resolved::kInt && r.kind == Resolved::kUint) ||
           (k == Resolved::kFloat && (r.kind == Resolved::kInt || r.kind == Resolved::kUint));
    }
    if (!ok) {
      std::string short_tag = "!!" + tag.substr(std::string("tag:yaml.org,2002:").size());
      throw ConvertError{fmt::format("yaml: unmarshal errors:\n  {}: cannot unmarshal !!str `{}` into {}", LineOf(n),
                                     v.size() > 10 ? v.substr(0, 7) + "..." : v, short_tag)};
    }
    if (tag == "tag:yaml.org,2002:float" && r.kind == Resolved::kInt) return static_cast<double>(r.i);
    if (tag == "tag:yaml.org,2002:float" && r.kind == Resolved::kUint) return static_cast<double>(r.u);
  }
  switch (r.kind) {
    case Resolved::kNull:
      return nullptr;
    case Resolved::kBool:
      return r.b;
    case Resolved::kInt:
      return r.i;
    // Beyond the signed 64-bit range a Kubernetes client holds numbers as doubles.
    case Resolved::kUint:
      return static_cast<double>(r.u);
    case Resolved::kFloat:
      if (!std::isfinite(r.f)) throw ConvertError{"json: unsupported value: " + FloatText(r.f)};
      return r.f;
    case Resolved::kString:
      break;
  }
  return v;
}

// A map key as text: resolved first, then written as a Go YAML-to-JSON converter writes it.
std::string KeyText(const YAML::Node& k) {
  if (k.IsNull()) throw ConvertError{fmt::format("unsupported map key of type: <nil> at {}", LineOf(k))};
  if (!k.IsScalar()) throw ConvertError{fmt::format("invalid map key at {}: keys must be scalars", LineOf(k))};
  const std::string& tag = k.Tag();
  if (tag != "?") return k.Scalar();
  Resolved r = Resolve(k.Scalar());
  switch (r.kind) {
    case Resolved::kNull:
      throw ConvertError{fmt::format("unsupported map key of type: <nil> at {}", LineOf(k))};
    case Resolved::kBool:
      return r.b ? "true" : "false";
    case Resolved::kInt:
      return std::to_string(r.i);
    case Resolved::kUint:
      return std::to_string(r.u);
    case Resolved::kFloat: {
      if (std::isnan(r.f)) return ".nan";
      if (std::isinf(r.f)) return r.f > 0 ? ".inf" : "-.inf";
      // Shortest text that round-trips at single precision ('g', 32 bits).
      float f = static_cast<float>(r.f);
      for (int prec = 1; prec <= 9; ++prec) {
        std::string s = fmt::format("{:.{}g}", f, prec);
        if (std::strtof(s.c_str(), nullptr) == f) {
          // Go writes exponents with at least two digits: 1e+06.
          auto e = s.find('e');
          if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
          return s;
        }
      }
      return fmt::format("{}", f);
    }
    case Resolved::kString:
      break;
  }
  return k.Scalar();
}

bool IsMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

// "yaml: line N: found unexpected end of stream", N being the line after the document's
// last, as a Kubernetes client reports a quoted scalar that is never closed.
std::string UnexpectedEnd(std::string_view document) {
  size_t lines = static_cast<size_t>(std::count(document.begin(), document.end(), '\n'));
  bool ends_in_break = !document.empty() && document.back() == '\n';
  return fmt::format("yaml: line {}: found unexpected end of stream", lines + (ends_in_break ? 1 : 2));
}

// Walks the node tree. Aliases are expanded, so the number of values produced is capped
// in proportion to the document's size (a few aliases must not expand into millions), and
// so is the depth they can build (kMaxDepth), which bounds the recursion.
class Converter {
 public:
  explicit Converter(std::string_view document) : document_(document), budget_(document.size() * 4 + 10000) {
    // Node marks count bytes after a UTF-8 byte order mark; for UTF-16 and UTF-32 text they
    // count bytes of its UTF-8 form, and quoted scalars are not looked at.
    if (document.substr(0, 3) == "\xEF\xBB\xBF") base_ = 3;
    if (document.substr(0, 2) == "\xFE\xFF" || document.substr(0, 2) == "\xFF\xFE" ||
        document.substr(0, 4).find('\0') != std::string_view::npos) {
      base_ = std::string_view::npos;
    }
  }

  json Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) throw ConvertError{"yaml: exceeded max depth"};
    if (budget_-- == 0) throw ConvertError{"yaml: document contains excessive aliasing"};
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return ConvertScalar(n);
      case YAML::NodeType::Sequence:
        return ConvertSequence(n, depth);
      case YAML::NodeType::Map:
        return ConvertMap(n, depth);
    }
    return nullptr;
  }

 private:
  // Each kind has a function of its own, and key handling too, so that a level of nesting
  // costs only the stack of the path it takes (under the address sanitizer every
  // temporary of a function keeps its own slot).
  [[gnu::noinline]] json ConvertScalar(const YAML::Node& n) {
    CheckClosed(n);
    return ScalarToJson(n);
  }

  [[gnu::noinline]] json ConvertSequence(const YAML::Node& n, int depth) {
    json arr = json::array();
    for (const auto& item : n) arr.push_back(Convert(item, depth + 1));
    return arr;
  }

  [[gnu::noinline]] json ConvertMap(const YAML::Node& n, int depth) {
    json obj = json::object();
    std::vector<YAML::Node> merges;
    for (const auto& kv : n) {
      std::optional<std::string> key = MapKey(kv, merges);
      if (key) obj[*key] = Convert(kv.second, depth + 1);
    }
    for (const auto& m : merges) MergeInto(obj, m, depth);
    return obj;
  }

  // The text of a map entry's key, or nullopt for a merge key, whose value is kept.
  [[gnu::noinline]] std::optional<std::string> MapKey(const std::pair<YAML::Node, YAML::Node>& kv,
                                                      std::vector<YAML::Node>& merges) {
    if (kv.first.IsScalar()) CheckClosed(kv.first);
    if (IsMergeKey(kv.first)) {
      merges.push_back(kv.second);
      return std::nullopt;
    }
    return KeyText(kv.first);
  }

  // Keys written in the map itself win; among merged maps the earlier one wins.
  void MergeInto(json& out, const YAML::Node& value, int depth) {
    auto merge_one = [&](const YAML::Node& m) {
      if (!m.IsMap()) throw ConvertError{"yaml: map merge requires map or sequence of maps as the value"};
      json src = Convert(m, depth + 1);
      for (auto it = src.begin(); it != src.end(); ++it) {
        if (!out.contains(it.key())) out[it.key()] = it.value();
      }
    };
    if (value.IsSequence()) {
      for (const auto& m : value) merge_one(m);
    } else {
      merge_one(value);
    }
  }

  // A quoted scalar must be closed. yaml-cpp lets one that is never closed run to the end
  // of a document that ends in a line break, swallowing the keys after it; the platform's
  // reader refuses it. Each scalar's text is scanned once, however often aliases repeat it.
  void CheckClosed(const YAML::Node& n) {
    if (base_ == std::string_view::npos || n.Mark().pos < 0) return;
    size_t i = base_ + static_cast<size_t>(n.Mark().pos);
    if (!checked_.insert(i).second) return;
    // Past the node's properties (a tag, an anchor) to its first character.
    while (i < document_.size()) {
      char c = document_[i];
      if (c == '!' || c == '&') {
        while (i < document_.size() && !IsBlank(document_[i])) ++i;
      } else if (IsBlank(c)) {
        ++i;
      } else if (c == '#' && i > 0 && IsBlank(document_[i - 1])) {
        while (i < document_.size() && document_[i] != '\n') ++i;
      } else {
        break;
      }
    }
    if (i >= document_.size() || (document_[i] != '"' && document_[i] != '\'')) return;
    const char quote = document_[i];
    for (++i; i < document_.size(); ++i) {
      if (quote == '"' && document_[i] == '\\') {
        ++i;
      } else if (document_[i] == quote) {
        if (quote == '\'' && i + 1 < document_.size() && document_[i + 1] == '\'') {
          ++i;  // '' is a quote inside the scalar
        } else {
          return;
        }
      }
    }
    throw ConvertError{UnexpectedEnd(document_)};
  }

  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  std::string_view document_;
  size_t base_ = 0;  // npos: marks do not count the document's bytes
  std::unordered_set<size_t> checked_;
  size_t budget_;
};

bool IsSeparatorLine(std::string_view line, std::string_view& rest) {
  if (line.substr(0, 3) != "---") return false;
  rest = TrimView(line.substr(3));
  return true;
}

}  // namespace

bool IsEmptyYamlDocument(std::string_view document) {
  std::string content;
  size_t pos = 0;
  while (pos < document.size()) {
    size_t nl = document.find('\n', pos);
    if (nl == std::string_view::npos) nl = document.size();
    std::string_view line = TrimView(document.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (!content.empty()) return false;
    // A lone null scalar, perhaps followed by a comment, holds nothing either.
    size_t hash = line.find(" #");
    content = std::string(TrimView(hash == std::string_view::npos ? line : line.substr(0, hash)));
    if (content != "~" && content != "null" && content != "Null" && content != "NULL") return false;
  }
  return true;
}

Result<std::optional<std::string>> YamlReader::Next() {
  while (pos_ < text_.size()) {
    size_t start = pos_;
    size_t end = text_.size();
    while (pos_ < text_.size()) {
      size_t nl = text_.find('\n', pos_);
      size_t line_end = nl == std::string_view::npos ? text_.size() : nl;
      size_t after = nl == std::string_view::npos ? text_.size() : nl + 1;
      std::string_view rest;
      if (IsSeparatorLine(text_.substr(pos_, line_end - pos_), rest)) {
        if (!rest.empty() && rest[0] != '#') {
          pos_ = text_.size();
          return Error(fmt::format("invalid Yaml document separator: {}", rest));
        }
        end = pos_;
        pos_ = after;
        break;
      }
      pos_ = after;
    }
    ++doc_number_;
    std::string_view doc = text_.substr(start, end - start);
    if (IsEmptyYamlDocument(doc)) continue;
    return std::optional<std::string>(std::string(doc));
  }
  return std::optional<std::string>();
}

Result<std::vector<std::string>> SplitYamlDocuments(std::string_view text) {
  YamlReader reader(text);
  std::vector<std::string> docs;
  for (;;) {
    auto doc = reader.Next();
    if (!doc.ok()) return doc.error();
    if (!doc->has_value()) return docs;
    docs.push_back(std::move(**doc));
  }
}

Result<nlohmann::json> YamlToJson(std::string_view document) {
  try {
    YAML::Node root = YAML::Load(std::string(document));
    return Converter(document).Convert(root, 0);
  } catch (const ConvertError& e) {
    return Error("error converting YAML to JSON: " + e.text);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own limit on nesting; its mark need not point at the place.
    return Error(fmt::format("error converting YAML to JSON: yaml: exceeded max depth of {}", e.depth() - 1));
  } catch (const YAML::Exception& e) {
    if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR)
      return Error("error converting YAML to JSON: " + UnexpectedEnd(document));
    return Error(fmt::format("error converting YAML to JSON: yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("error converting YAML to JSON: {}", e.what()));
  }
}

}  // namespace enactor::kube
