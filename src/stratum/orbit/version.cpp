/*
 * Parses version texts, orders them, and tests them against lists of constraints. Version::Parse
 * eats its text from the left, and whatever remains at the end makes it malformed. Compare goes
 * through the numbers and then the pre-release part. Constraints::Parse splits its list into
 * operator and Version pairs, and Check decides each clause from the sign of a single Compare
 * call, with extra work only for "~>".
 */
#include "stratum/orbit/version.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "common/strings.h"

namespace orbit {
namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '~' || c == '.'; }

std::string_view Trim(std::string_view s) { return enactor::TrimSpace(s); }

// Compares dot-separated pre-release identifiers: numbers numerically and below words.
int ComparePrerelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // A release ranks above its own pre-releases, so 37.2-beta is lower than 37.2.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::string_view x = a, y = b;
  while (!x.empty() || !y.empty()) {
    // When one side runs out first it is the lower one: "alpha" comes before "alpha.1".
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    auto take = [](std::string_view& s) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return part;
    };
    std::string_view p = take(x), q = take(y);
    auto numeric = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      // Compares digit counts and then the text, so "9" is below "10" and numbers too long for an
      // integer still work.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      if (int c = p.compare(q); c != 0) return c < 0 ? -1 : 1;
    } else if (pn != qn) {
      return pn ? -1 : 1;
    } else if (int c = p.compare(q); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace

// "v37.2-beta.1+x" gives the numbers 37 and 2, the pre-release "beta.1" and the metadata "x".
enactor::Result<Version> Version::Parse(std::string_view text) {
  auto malformed = [&] { return enactor::Error(fmt::format("Malformed version: {}", text)); };
  Version v;
  v.original_ = std::string(text);
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Numbers.
  while (true) {
    size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 0) return malformed();
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, value);
    // Digits are certain at this point, so this catches a number too large for 64 bits.
    if (ec != std::errc()) return malformed();
    (void)ptr;
    v.segments_.push_back(value);
    s.remove_prefix(n);
    // The dot is consumed only when a digit follows. In "37." it stays behind and fails the check
    // for leftovers at the end.
    if (s.size() >= 2 && s[0] == '.' && std::isdigit(static_cast<unsigned char>(s[1]))) {
      s.remove_prefix(1);
      continue;
    }
    break;
  }
  // Pre-release: after "-", or directly when it begins with a letter.
  if (!s.empty() && (s[0] == '-' || std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '~')) {
    // The dash is optional before a letter: "37.2beta" and "37.2-beta" have the same pre-release.
    if (s[0] == '-') s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && IsIdentChar(s[n])) ++n;
    // The test for n == 0 has to come first, since the other two index into s.
    if (n == 0 || s[n - 1] == '.' || s[0] == '.') return malformed();
    v.pre_ = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && IsIdentChar(s[n])) ++n;
    if (n == 0) return malformed();
    v.metadata_ = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (!s.empty()) return malformed();
  return v;
}

// Metadata and the original text play no part, so "v37.2" equals "37.2.0+x".
int Version::Compare(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t a = i < segments_.size() ? segments_[i] : 0;
    std::int64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return ComparePrerelease(pre_, other.pre_);
}

// Each comma must separate two real clauses: empty text or a trailing comma leaves an empty
// clause, which is an error.
enactor::Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  out.text_ = std::string(text);
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view clause = Trim(rest.substr(0, comma));
    std::string_view body = clause;
    std::string op = "=";
    // Two-character operators stand before their one-character beginnings. Were ">" tried first,
    // ">=31" would leave "=31", which is not a version.
    static constexpr std::string_view kOps[] = {"~>", ">=", "<=", "!=", "=", ">", "<"};
    for (std::string_view candidate : kOps) {
      if (body.substr(0, candidate.size()) == candidate) {
        op = std::string(candidate);
        body.remove_prefix(candidate.size());
        break;
      }
    }
    auto version = Version::Parse(Trim(body));
    if (!version) return enactor::Error(fmt::format("Malformed constraint: {}", clause));
    out.clauses_.push_back({op, std::move(*version)});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const auto& c : clauses_) {
    int cmp = v.Compare(c.version);
    bool ok = false;
    if (c.op == "=")
      ok = cmp == 0;
    else if (c.op == "!=")
      ok = cmp != 0;
    else if (c.op == ">")
      ok = cmp > 0;
    else if (c.op == "<")
      ok = cmp < 0;
    else if (c.op == ">=")
      ok = cmp >= 0;
    else if (c.op == "<=")
      ok = cmp <= 0;
    else if (c.op == "~>") {
      // At least the given version, and equal in every number but the last given one.
      ok = cmp >= 0;
      // For "~> 37.2" only the 37 must match, so 37.5 passes and 38.0 fails. "~> 37" has no number
      // to match and acts like ">=".
      const auto& want = c.version.segments();
      for (size_t i = 0; ok && i + 1 < want.size(); ++i) {
        std::int64_t have = i < v.segments().size() ? v.segments()[i] : 0;
        ok = have == want[i];
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace orbit
