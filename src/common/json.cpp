#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/gofmt.h"

namespace enactor::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsSurrogate(long cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[i], or -1 when there are not four.
long Hex4At(std::string_view s, size_t i) {
  if (i > s.size() || s.size() - i < 4) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = HexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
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

// The bytes a string holds that are written as they are: printable ASCII other than '"' and
// '\\', and with HTML escaping other than '<', '>' and '&'.
struct PlainBytes {
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      bool ok = c != '"' && c != '\\';
      plain[0][c] = ok;
      plain[1][c] = ok && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

void WriteString(std::string& out, std::string_view s, bool html) {
  static const char* const kHex = "0123456789abcdef";
  const bool* plain = kPlainBytes.plain[html ? 1 : 0];
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters written as they are, appended at once.
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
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

// Scalars as Encode writes them; arrays and objects are Write's.
template <class J>
void WriteScalar(std::string& out, const J& v, bool html) {
  switch (v.type()) {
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
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

template <class J>
bool SameTree(const J& a, const J& b);

// SameTree by recursion, for values nested no deeper than a few levels (deeper ones are left
// to SameTree).
bool SameValue(const nlohmann::json& a, const nlohmann::json& b, int depth = 0) {
  using V = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case V::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      if (depth > 32) return SameTree(a, b);
      for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k) {
        if (i->first != k->first || !SameValue(i->second, k->second, depth + 1)) return false;
      }
      return true;
    }
    case V::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      if (depth > 32) return SameTree(a, b);
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameValue(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case V::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case V::number_float:
    case V::binary:
      return SameTree(a, b);
    default:
      return a == b;
  }
}

}  // namespace

// For each array of the document last written, by the address of its list of elements
// (which stays where it is when the value is moved), the objects among them in order, each with
// the text written for it; for an array written for the first time, only that it was (a list
// made anew for every write costs no copies). Writing the array again, its elements are matched in order
// against that list (an element removed or inserted is stepped over): the text is used
// again only for an identical object.
struct EncodeMemo::Impl {
  struct Written {
    nlohmann::json value;
    std::string text;
    // Reading `text` gives `value` again, kind for kind, and it nests no deeper than
    // kWrittenDepth: a reader that meets this text where `value` stands may step over it.
    bool reads_back = false;
  };
  static constexpr int kWrittenDepth = 32;
  struct Array {
    std::vector<Written> elements;
    bool html = true;
    unsigned pass = 0;
  };
  std::mutex mu;
  std::unordered_map<const void*, Array> arrays;
  unsigned pass = 0;
};

EncodeMemo::EncodeMemo() : impl_(std::make_unique<Impl>()) {}
EncodeMemo::~EncodeMemo() = default;

namespace {

// Walks the tree with a stack of its own rather than by recursion, so that a value built
// in code to any depth is written without running out of call stack. With a memo (compact
// writing only), the objects in arrays are taken from it, or written into it.
// Whether `v` nests no deeper than `levels` levels of arrays and objects.
bool NestsWithin(const nlohmann::json& v, int levels) {
  if (!v.is_structured()) return true;
  if (levels == 0) return false;
  for (const auto& item : v) {
    if (!NestsWithin(item, levels - 1)) return false;
  }
  return true;
}

// Whether `text`, written for `value`, reads back as `value` (see EncodeMemo::Impl::Written).
bool ReadsBack(const std::string& text, const nlohmann::json& value) {
  if (!NestsWithin(value, EncodeMemo::Impl::kWrittenDepth)) return false;
  auto read = Parse(text);
  return read.ok() && SameTree(*read, value);
}

template <class J>
void Write(std::string& out, const J& root, bool html, std::string_view indent, EncodeMemo::Impl* memo = nullptr) {
  using Written = EncodeMemo::Impl::Written;
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first;
    // An array written through the memo: what it held when last written, the place reached
    // in it, and what it holds now.
    std::vector<Written>* before = nullptr;
    size_t at = 0;
    std::vector<Written> now;
    const void* key = nullptr;
    // An object of such an array written anew: where its text starts.
    const J* value = nullptr;
    size_t start = 0;
  };
  std::vector<Frame> open;
  auto newline = [&](size_t depth) {
    if (indent.empty()) return;
    out += '\n';
    for (size_t k = 0; k < depth; ++k) out.append(indent);
  };
  // The element of `f.before`, at its place or one further, identical to `v`; null if none.
  auto match = [](Frame& f, const auto& v) -> Written* {
    if (f.before == nullptr) return nullptr;
    for (size_t k = f.at; k < f.before->size() && k <= f.at + 1; ++k) {
      if (SameValue((*f.before)[k].value, v)) {
        f.at = k + 1;
        return &(*f.before)[k];
      }
    }
    return nullptr;
  };
  const J* next = &root;
  for (;;) {
    if (next != nullptr) {
      const J& v = *next;
      next = nullptr;
      if (v.is_structured()) {
        bool object = v.is_object();
        if (v.empty()) {
          out += object ? "{}" : "[]";
        } else {
          Frame frame{v.cbegin(), v.cend(), object, true, nullptr, 0, {}, nullptr, nullptr, 0};
          if constexpr (std::is_same_v<J, nlohmann::json>) {
            if (memo != nullptr) {
              Frame* parent = open.empty() || open.back().object || open.back().key == nullptr ? nullptr : &open.back();
              if (object && parent != nullptr && parent->before != nullptr) {
                if (Written* w = match(*parent, v)) {
                  out += w->text;
                  parent->now.push_back(std::move(*w));
                  continue;
                }
                frame.value = &v;
                frame.start = out.size();
              } else if (!object) {
                frame.key = &v.template get_ref<const typename J::array_t&>();
                auto found = memo->arrays.find(frame.key);
                if (found != memo->arrays.end() && found->second.html == html) frame.before = &found->second.elements;
              }
            }
          }
          out += object ? '{' : '[';
          open.push_back(std::move(frame));
        }
      } else {
        WriteScalar(out, v, html);
      }
    }
    if (open.empty()) return;
    Frame& f = open.back();
    if (f.it == f.end) {
      bool object = f.object;
      newline(open.size() - 1);
      out += object ? '}' : ']';
      if constexpr (std::is_same_v<J, nlohmann::json>) {
        if (f.value != nullptr && open.size() >= 2) {
          std::string text = out.substr(f.start);
          const bool reads_back = ReadsBack(text, *f.value);
          open[open.size() - 2].now.push_back(Written{*f.value, std::move(text), reads_back});
        } else if (f.key != nullptr) {
          memo->arrays[f.key] = EncodeMemo::Impl::Array{std::move(f.now), html, memo->pass};
        }
      }
      open.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    newline(open.size());
    if (f.object) {
      WriteString(out, f.it.key(), html);
      out += indent.empty() ? ":" : ": ";
    }
    next = &*f.it;
    ++f.it;
  }
}

// A single-pass reader for the common case: well-formed JSON without duplicate keys,
// byte order mark, or numbers a 64-bit value or a double cannot hold exactly as the
// general parser would. It builds the same value the general parser builds from the
// text with its strings mended (see MendStrings): non-negative integers unsigned,
// negative ones signed, others double. Anything else, including every malformed input,
// makes it give up, and the general parser decides, errors included.
template <class J>
class FastReader {
 public:
  explicit FastReader(std::string_view text, const EncodeMemo::Impl* memo = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), memo_(memo) {}

  std::optional<J> Read() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) return std::nullopt;  // a BOM
    J v;
    SkipSpace();
    if (!Value(v, 0)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return v;
  }

  // Reads the text into `into`, which ends up holding what Read would give. The members,
  // elements and strings `into` already holds are read into where they are, so that a
  // document much like `into` costs no new nodes. False when Read would give up; `into`
  // is then left half read.
  bool ReadInto(J& into) {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;
    SkipSpace();
    if (!ValueInto(into, 0)) return false;
    SkipSpace();
    return p_ == end_;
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
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return Number(out);
    }
  }

  // Value, into what `out` holds: an object's members are matched by key, an array's
  // elements by place, a string is compared before it is replaced.
  bool ValueInto(J& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (out.is_object()) return ObjectInto(out, depth + 1);
        break;
      case '[':
        if (out.is_array()) return ArrayInto(out, depth + 1);
        break;
      case '"':
        if (out.is_string()) {
          auto& s = out.template get_ref<std::string&>();
          if (SameString(s)) return true;
          scratch_.clear();
          if (!String(scratch_)) return false;
          if (s != scratch_) s = scratch_;
          return true;
        }
        break;
      default:
        break;
    }
    return Value(out, depth);
  }

  // Past the string at p_ when it reads as `s`, in runs of plain characters and one-character
  // escapes; else (any other text, or one that reads otherwise) false, with p_ left where it was.
  bool SameString(const std::string& s) {
    const char* start = p_;
    size_t at = 0;
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kPlainBytes.plain[0][static_cast<unsigned char>(*p_)]) ++p_;
      const auto n = static_cast<size_t>(p_ - run);
      if (n > s.size() - at || std::memcmp(s.data() + at, run, n) != 0 || p_ == end_) break;
      at += n;
      if (*p_ == '"') {
        if (at != s.size()) break;
        ++p_;
        return true;
      }
      if (*p_ != '\\' || end_ - p_ < 2 || at == s.size()) break;
      char c = 0;
      switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
          c = p_[1];
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          break;
      }
      if (c == 0 || s[at] != c) break;
      ++at;
      p_ += 2;
    }
    p_ = start;
    return false;
  }

  bool ObjectInto(J& out, int depth) {
    auto& obj = out.template get_ref<typename J::object_t&>();
    typename J::object_t old = std::move(obj);
    obj.clear();
    if (auto first = Opened(depth, '}'); first != kNext) return first == kClosed;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      key_.clear();
      if (!String(key_)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      if (auto it = old.find(key_); it != old.end()) {
        auto node = old.extract(it);
        if (!ValueInto(node.mapped(), depth)) return false;
        if (!obj.insert(std::move(node)).inserted) return false;  // a duplicate key
      } else {
        auto [at, fresh] = obj.emplace(key_, J());
        if (!fresh) return false;  // a duplicate key
        if (!Value(at->second, depth)) return false;
      }
      if (auto more = AfterMember('}'); more != kNext) return more == kClosed;
    }
  }

  bool ArrayInto(J& out, int depth) {
    auto& arr = out.template get_ref<typename J::array_t&>();
    // The objects of this array as the memo last wrote them, one for each element.
    const std::vector<EncodeMemo::Impl::Written>* written = nullptr;
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      if (memo_ != nullptr) {
        auto found = memo_->arrays.find(&arr);
        if (found != memo_->arrays.end() && found->second.elements.size() == arr.size()) {
          written = &found->second.elements;
        }
      }
    }
    auto first = Opened(depth, ']');
    if (first == kClosed) arr.clear();
    if (first != kNext) return first == kClosed;
    for (size_t n = 0;;) {
      if (n < arr.size()) {
        bool stepped_over = false;
        if constexpr (std::is_same_v<J, nlohmann::json>) {
          stepped_over = written != nullptr && SkipWritten((*written)[n], arr[n], depth);
        }
        if (!stepped_over && !ValueInto(arr[n], depth)) return false;
      } else {
        arr.emplace_back();
        if (!Value(arr.back(), depth)) return false;
      }
      ++n;
      auto more = AfterMember(']');
      if (more == kClosed) arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(n), arr.end());
      if (more != kNext) return more == kClosed;
    }
  }

  // Past the text `w` holds when it stands at p_ and `node` is the value it was written for:
  // reading it would give `node` again. False, with p_ left where it was, otherwise.
  bool SkipWritten(const EncodeMemo::Impl::Written& w, const J& node, int depth) {
    if (!w.reads_back || depth + EncodeMemo::Impl::kWrittenDepth > kMaxDepth) return false;
    const size_t n = w.text.size();
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w.text.data(), n) != 0) return false;
    if (!SameValue(w.value, node)) return false;
    p_ += n;
    return true;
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

  // Four hex digits after "\u", consumed; -1 (nothing consumed) when they are not.
  long Hex4() {
    long v = Hex4At(std::string_view(p_, end_ - p_), 0);
    if (v >= 0) p_ += 4;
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
      while (p_ < end_ && kPlainBytes.plain[0][static_cast<unsigned char>(*p_)]) ++p_;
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
        if (n == 0) {
          out += kReplacement;  // each byte that starts no valid sequence
          ++p_;
          continue;
        }
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long cp = Hex4();
          if (cp < 0) return false;
          if (IsSurrogate(cp)) {
            // A high surrogate with a low one escaped right after it is one character;
            // any other surrogate is U+FFFD, and what follows it is read on its own.
            long pair = -1;
            if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              long lo = Hex4();
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                pair = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ -= lo < 0 ? 2 : 6;
              }
            }
            cp = pair >= 0 ? pair : 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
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
  const EncodeMemo::Impl* memo_;  // ReadInto's: what the last document written held
  std::string scratch_, key_;     // ReadInto's strings and keys as read, before they are kept
};

// The text with its strings mended the way the platform's decoder reads them, so that
// the general parser (which refuses both) builds what that decoder builds: every byte
// that starts no valid UTF-8 sequence becomes U+FFFD, and so does every \u escape of a
// surrogate that is not the first half of an escaped pair. Bytes outside strings stay as
// they are, for the parser to refuse where they stand.
struct Mended {
  bool changed = false;
  std::string text;  // the mended text when `changed`
  // (position in `text`, position in the input) from which the two run alike again.
  std::vector<std::pair<size_t, size_t>> marks;

  // The input position of a position in `text`.
  size_t ToInput(size_t pos) const {
    auto after = std::upper_bound(marks.begin(), marks.end(), pos,
                                  [](size_t p, const std::pair<size_t, size_t>& m) { return p < m.first; });
    if (after == marks.begin()) return pos;
    --after;
    return after->second + (pos - after->first);
  }
};

Mended MendStrings(std::string_view in) {
  Mended m;
  size_t copied = 0;  // input bytes before this are in m.text
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    m.changed = true;
    m.text.append(in.substr(copied, at - copied));
    m.text.append(with);
    copied = at + len;
    if (with.size() != len) m.marks.emplace_back(m.text.size(), copied);
  };
  bool in_string = false;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!in_string || c == '"') {
      in_string = in_string ? false : c == '"';
      ++i;
    } else if (c == '\\') {
      long cp = i + 1 < in.size() && in[i + 1] == 'u' ? Hex4At(in, i + 2) : -1;
      if (cp < 0) {
        i += 2;  // any other escape; the parser checks it
      } else if (!IsSurrogate(cp)) {
        i += 6;
      } else {
        long lo = cp < 0xDC00 && i + 8 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' ? Hex4At(in, i + 8) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      }
    } else if (c >= 0x80) {
      size_t n = Utf8Len(in, i);
      if (n == 0) {
        replace(i, 1, kReplacement);
        n = 1;
      }
      i += n;
    } else {
      ++i;
    }
  }
  if (m.changed) m.text.append(in.substr(copied));
  return m;
}

// Builds the value as the general parser does, counting how deep arrays and objects are
// nested and stopping past kMaxDepth.
struct TooDeep {};

template <class J>
class DepthCheckingBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit DepthCheckingBuilder(J& root) : Base(root, true) {}
  bool start_object(std::size_t n) {
    Enter();
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    Enter();
    return Base::start_array(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void Enter() {
    if (++depth_ > kMaxDepth) throw TooDeep{};
  }
  int depth_ = 0;
};

// The 1-based offset of the bracket that opens level kMaxDepth + 1.
size_t DepthOffset(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return s.size();
}

// Past the JSON number that starts at s[i].
size_t NumberEnd(std::string_view s, size_t i) {
  auto digits = [&] {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t e = i + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < s.size() && s[e] >= '0' && s[e] <= '9') {
      i = e;
      digits();
    }
  }
  return i;
}

// Where the token holding s[pos] begins, reading tokens from the start. The general
// parser names a token it did not expect by the token's last byte; the fault is where the
// token begins. Only used on text the parser read without a lexical error up to `pos`.
size_t TokenStart(std::string_view s, size_t pos) {
  size_t i = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    size_t start = i;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = NumberEnd(s, i);
    } else if (c == 't' || c == 'n') {
      i += 4;
    } else if (c == 'f') {
      i += 5;
    } else {
      ++i;
    }
    if (pos < i) return start;
  }
  return pos;
}

Error SyntaxError(std::string_view text, const Mended& mended, const nlohmann::json::parse_error& e) {
  // The parser reports the position just past the offending character.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  if (mended.changed) pos = mended.ToInput(pos);
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos || pos > end) {
    return Error("unexpected end of JSON input").WithDetail(SyntaxErrorAt{text.size()});
  }
  // A lexical error names its byte ("last read: ..."); any other is about a whole token.
  if (std::string_view(e.what()).find("; last read: '") == std::string_view::npos) pos = TokenStart(text, pos);
  unsigned char c = static_cast<unsigned char>(text[pos]);
  std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return Error(fmt::format("invalid character '{}' at offset {}", shown, pos + 1)).WithDetail(SyntaxErrorAt{pos});
}

template <class J>
Result<J> ParseAs(std::string_view text) {
  if (auto fast = FastReader<J>(text).Read()) return std::move(*fast);
  Mended mended = MendStrings(text);
  std::string_view input = mended.changed ? std::string_view(mended.text) : text;
  try {
    J out;
    DepthCheckingBuilder<J> builder(out);
    J::sax_parse(input.begin(), input.end(), &builder);
    return out;
  } catch (const TooDeep&) {
    size_t at = DepthOffset(text);
    return Error(fmt::format("exceeded max depth of {} at offset {}", kMaxDepth, at)).WithDetail(DepthExceeded{at});
  } catch (const nlohmann::json::parse_error& e) {
    return SyntaxError(text, mended, e);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Compares with a stack of its own rather than by recursion (see Write).
template <class J>
bool SameTree(const J& a, const J& b) {
  std::vector<std::pair<const J*, const J*>> todo = {{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case nlohmann::json::value_t::number_float: {
        double p = x->template get<double>(), q = y->template get<double>();
        if (p != q || std::signbit(p) != std::signbit(q)) return false;
        break;
      }
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        if (x->size() != y->size()) return false;
        for (auto i = x->cbegin(), k = y->cbegin(); i != x->cend(); ++i, ++k) {
          if (x->is_object() && i.key() != k.key()) return false;
          todo.emplace_back(&*i, &*k);
        }
        break;
      }
      default:
        if (!(*x == *y)) return false;
    }
  }
  return true;
}

}  // namespace

bool Identical(const nlohmann::json& a, const nlohmann::json& b) { return SameTree(a, b); }
bool Identical(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return SameTree(a, b); }

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }

Result<nlohmann::json> ParseReusing(std::string_view text, nlohmann::json reuse, EncodeMemo* memo) {
  if (memo != nullptr) {
    EncodeMemo::Impl& m = *memo->impl_;
    std::lock_guard<std::mutex> lock(m.mu);
    if (FastReader<nlohmann::json>(text, &m).ReadInto(reuse)) return reuse;
  } else if (FastReader<nlohmann::json>(text).ReadInto(reuse)) {
    return reuse;
  }
  return ParseAs<nlohmann::json>(text);
}
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return ParseAs<nlohmann::ordered_json>(text); }

std::string Encode(const nlohmann::json& value, bool html_escape) {
  std::string out;
  Write(out, value, html_escape, "");
  return out;
}

std::string Encode(const nlohmann::json& value, EncodeMemo& memo, bool html_escape) {
  std::string out;
  EncodeAppend(out, value, &memo, html_escape);
  return out;
}

void EncodeAppend(std::string& out, const nlohmann::json& value, EncodeMemo* memo, bool html_escape) {
  if (memo == nullptr) {
    Write(out, value, html_escape, "");
    return;
  }
  EncodeMemo::Impl& m = *memo->impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  ++m.pass;
  Write(out, value, html_escape, "", &m);
  // What this document no longer holds is forgotten.
  for (auto it = m.arrays.begin(); it != m.arrays.end();) {
    it = it->second.pass == m.pass ? std::next(it) : m.arrays.erase(it);
  }
}

std::string Encode(const nlohmann::ordered_json& value, bool html_escape) {
  std::string out;
  Write(out, value, html_escape, "");
  return out;
}

std::string EncodeIndent(const nlohmann::json& value, std::string_view indent) {
  std::string out;
  Write(out, value, true, indent.empty() ? "  " : indent);
  return out;
}

namespace {

// The %v (sharp = false) or %#v (sharp = true) rendering of a scalar.
std::string GoScalar(const nlohmann::json& v, bool sharp) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::string:
      return sharp ? Quote(v.get_ref<const std::string&>()) : v.get<std::string>();
    default:  // null, discarded, binary
      return sharp ? "interface {}(nil)" : "<nil>";
  }
}

// Renders with a stack of its own rather than by recursion (see Write).
std::string GoRender(const nlohmann::json& root, bool sharp) {
  struct Frame {
    nlohmann::json::const_iterator it, end;
    bool object;
    bool first;
  };
  const std::string_view separator = sharp ? ", " : " ";
  std::vector<Frame> open;
  std::string out;
  const nlohmann::json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const nlohmann::json& v = *next;
      next = nullptr;
      if (v.is_structured()) {
        bool object = v.is_object();
        if (sharp) {
          out += object ? "map[string]interface {}{" : "[]interface {}{";
        } else {
          out += object ? "map[" : "[";
        }
        open.push_back({v.cbegin(), v.cend(), object, true});
      } else {
        out += GoScalar(v, sharp);
      }
    }
    if (open.empty()) return out;
    Frame& f = open.back();
    if (f.it == f.end) {
      open.pop_back();
      out += sharp ? '}' : ']';
      continue;
    }
    if (!f.first) out += separator;
    f.first = false;
    if (f.object) {
      out += sharp ? Quote(f.it.key()) : f.it.key();
      out += ':';
    }
    next = &*f.it;
    ++f.it;
  }
}

}  // namespace

std::string GoValue(const nlohmann::json& v) { return GoRender(v, false); }

std::string GoSharpValue(const nlohmann::json& v) { return GoRender(v, true); }

std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return "float64";
  }
}

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace enactor::json
