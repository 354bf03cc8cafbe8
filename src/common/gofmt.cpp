/*
 * Turns durations, doubles and strings into the exact text that messages use. A double is split
 * into its shortest digits and a decimal exponent, then laid out in plain or exponent notation;
 * both float formatters share that path and differ in where the exponent starts and whether it is
 * padded. Durations use integer arithmetic alone, so nothing is rounded. No state is kept between
 * calls.
 */
#include "common/gofmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace enactor {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros and a bare point dropped.
std::string Frac(std::uint64_t v, int prec, std::uint64_t* rest) {
  // Digits come off the low end and go in at the front, skipping zeros until the first nonzero
  // one. With v = 1500 and prec = 3 the result is ".5" and *rest is 1; with prec = 0 it is empty
  // and *rest is v.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  return print ? "." + digits : "";
}

// Shortest round-trip digits and the decimal exponent: value = 0.d1d2... * 10^(exp+1)
// expressed as d1.d2... * 10^exp.
void Shortest(double v, std::string* digits, int* exp) {
  char buf[64];
  // Given no precision, to_chars writes the fewest digits that read back as v: 1500 gives
  // "1.5e+03", so digits "15" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits->push_back(c);
  }
}

std::string Layout(double v, int lo_exp, int hi_exp, bool pad_exp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  std::string d;
  int exp;
  Shortest(std::fabs(v), &d, &exp);
  // lo_exp still prints plainly, hi_exp no longer does: with -4 and 6, 100000 stays plain and
  // 1000000 becomes "1e+06".
  if (exp < lo_exp || exp >= hi_exp) {
    std::string out = sign + d.substr(0, 1);
    if (d.size() > 1) out += "." + d.substr(1);
    int ae = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    out += pad_exp && ae < 10 ? fmt::format("0{}", ae) : fmt::format("{}", ae);
    return out;
  }
  std::string out;
  if (exp < 0) {
    // Digits "15" with exponent -3 need two zeros after the point: 0.0015.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + d;
  } else if (static_cast<size_t>(exp) + 1 >= d.size()) {
    out = d + std::string(static_cast<size_t>(exp) + 1 - d.size(), '0');
  } else {
    out = d.substr(0, static_cast<size_t>(exp) + 1) + "." + d.substr(static_cast<size_t>(exp) + 1);
  }
  return sign + out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned also yields the magnitude of the smallest int64, whose signed negation
  // would overflow.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t rest;
    std::string frac = Frac(u, prec, &rest);
    out = fmt::format("{}{}{}", rest, frac, unit);
  } else {
    std::uint64_t rest;
    std::string frac = Frac(u, 9, &rest);
    // Seconds appear even when zero, as in "1h0m0s". For 390.5 s, rest is 390: "30.5s" first, then
    // "6m" in front.
    out = fmt::format("{}{}s", rest % 60, frac);
    rest /= 60;
    if (rest > 0) {
      out = fmt::format("{}m", rest % 60) + out;
      rest /= 60;
      if (rest > 0) out = fmt::format("{}h", rest) + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v) { return Layout(v, -4, 6, true); }

std::string FormatJSONFloat(double v) { return Layout(v, -6, 21, false); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] exists, as text is longer than limit. A two-byte character cut at limit 1 moves n
  // back to 0, and the note reports n, not limit.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // a continuation byte
  std::string out(text.substr(0, n));
  out += "... (" + std::to_string(n) + " of " + std::to_string(text.size()) + " bytes shown)";
  return out;
}

}  // namespace enactor
