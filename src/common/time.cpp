#include "common/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace enactor {
namespace {

using namespace std::chrono;

struct Civil {
  int year, month, day, hour, minute, second;
  long nanos;
  long offset_seconds;  // east of UTC
  std::string zone;     // abbreviation ("UTC", "EET")
};

Civil ToCivil(TimePoint t, bool local) {
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  long nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  return Civil{tm.tm_year + 1900,
               tm.tm_mon + 1,
               tm.tm_mday,
               tm.tm_hour,
               tm.tm_min,
               tm.tm_sec,
               nanos,
               local ? tm.tm_gmtoff : 0,
               local && tm.tm_zone ? tm.tm_zone : "UTC"};
}

std::string FormatOffset(long off, bool colon) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
}

// `v` (0 <= v < 10^width) in `width` digits, zero-padded, at `at`.
void PutDigits(char* at, long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

std::string FormatNano(TimePoint t, bool local) {
  Civil c = ToCivil(t, local);
  if (c.year < 0 || c.year > 9999) {
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (c.nanos != 0) {
      std::string frac = fmt::format("{:09}", c.nanos);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + FormatOffset(c.offset_seconds, true);
  }
  // "2006-01-02T15:04:05", a fraction of up to nine digits without trailing zeros, the offset.
  char buf[19 + 10 + 6];
  PutDigits(buf, c.year, 4);
  buf[4] = '-';
  PutDigits(buf + 5, c.month, 2);
  buf[7] = '-';
  PutDigits(buf + 8, c.day, 2);
  buf[10] = 'T';
  PutDigits(buf + 11, c.hour, 2);
  buf[13] = ':';
  PutDigits(buf + 14, c.minute, 2);
  buf[16] = ':';
  PutDigits(buf + 17, c.second, 2);
  size_t n = 19;
  if (c.nanos != 0) {
    buf[n] = '.';
    PutDigits(buf + n + 1, c.nanos, 9);
    n += 10;
    while (buf[n - 1] == '0') --n;
  }
  long off = c.offset_seconds;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    if (off / 3600 > 99) return std::string(buf, n - 1) + FormatOffset(c.offset_seconds, true);
    PutDigits(buf + n, off / 3600, 2);
    buf[n + 2] = ':';
    PutDigits(buf + n + 3, (off / 60) % 60, 2);
    n += 5;
  }
  return std::string(buf, n);
}

bool DaysValid(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) max = 29;
  return d <= max;
}

// The instant of a UTC civil time minus `offset` seconds, plus `nanos`. False when it lies
// outside what a TimePoint holds (nanoseconds around 1970: years 1678 to 2261).
// NOLINTNEXTLINE(readability-function-size): the fields of a civil time, each one number
bool FromCivilUTC(int y, int m, int d, int hh, int mm, int ss, long offset, long nanos, TimePoint* out) {
  auto days = sys_days(year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)});
  sys_seconds secs = sys_seconds(days) + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
  static const sys_seconds kLo = time_point_cast<seconds>(TimePoint::min());  // rounds up
  static const sys_seconds kHi = time_point_cast<seconds>(TimePoint::max()) - seconds(1);
  if (secs < kLo || secs > kHi) return false;
  *out = TimePoint(secs) + nanoseconds(nanos);
  return true;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatStamp14(TimePoint t) {
  Civil c = ToCivil(t, false);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<TimePoint> ParseStamp14(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() != 14 || !Digits(text, 0, 4, &y) || !Digits(text, 4, 2, &mo) || !Digits(text, 6, 2, &d) ||
      !Digits(text, 8, 2, &h) || !Digits(text, 10, 2, &mi) || !Digits(text, 12, 2, &s)) {
    return Error(fmt::format("parsing time \"{}\": not a fourteen-digit timestamp", text));
  }
  if (!DaysValid(y, mo, d) || h > 23 || mi > 59 || s > 59) {
    return Error(fmt::format("parsing time \"{}\": date or time out of range", text));
  }
  TimePoint t;
  if (!FromCivilUTC(y, mo, d, h, mi, s, 0, 0, &t)) {
    return Error(fmt::format("parsing time \"{}\": date or time out of range", text));
  }
  return t;
}

std::string FormatRFC3339Nano(TimePoint t) { return FormatNano(t, true); }
std::string FormatRFC3339NanoUTC(TimePoint t) { return FormatNano(t, false); }

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto fail = [&] { return Error(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", text)); };
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) || text[7] != '-' ||
      !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, &h) || text[13] != ':' ||
      !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return fail();
  }
  if (!DaysValid(y, mo, d) || h > 23 || mi > 59 || s > 59) return fail();
  size_t pos = 19;
  long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return fail();
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= text.size()) return fail();
  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  TimePoint t;
  if (!FromCivilUTC(y, mo, d, h, mi, s, offset, nanos, &t)) {
    return Error(fmt::format("parsing time \"{}\" as RFC 3339: year out of range", text));
  }
  return t;
}

std::string FormatISO8601Millis(TimePoint t) {
  Civil c = ToCivil(t, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1000000, FormatOffset(c.offset_seconds, false));
}

std::string FormatGoTime(TimePoint t) {
  Civil c = ToCivil(t, true);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off / 60) % 60, c.zone);
  return out;
}

std::string FormatGoTimeSharp(TimePoint t) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  Civil c = ToCivil(t, true);
  return fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, time.Local)", c.year, kMonths[c.month - 1], c.day,
                     c.hour, c.minute, c.second, c.nanos);
}

}  // namespace enactor
