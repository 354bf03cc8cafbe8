#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace enactor {
namespace {

using namespace std::chrono;

TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return TimePoint(sys_days(year{y} / month{m} / day{d})) + hours(hh) + minutes(mm) + seconds(ss);
}

// Runs `fn` with TZ set to `tz`, restoring the zone afterwards.
template <class F>
void InZone(const char* tz, F fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  fn();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Stamp14Test, FormatIsUtcWhateverTheLocalZone) {
  TimePoint t = At(2026, 2, 28, 23, 59, 7) + milliseconds(900);
  std::string a, b;
  InZone("Asia/Tokyo", [&] { a = FormatStamp14(t); });
  InZone("America/New_York", [&] { b = FormatStamp14(t); });
  EXPECT_EQ(a, "20260228235907");
  EXPECT_EQ(a, b);
}

TEST(Stamp14Test, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"20261215050542", true},  {"2026121505054", false},  {"202612150505421", false},
      {"20260230000000", false}, {"20240229000000", true},  {"20230229000000", false},
      {"20261215240000", false}, {"2026121505054x", false}, {"", false},
      {"20261315000000", false}, {"00010101000000", false}, {"99991231235959", false},
  };
  for (const auto& c : cases) {
    auto r = ParseStamp14(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto r = ParseStamp14("20261215050542");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, At(2026, 12, 15, 5, 5, 42));
  EXPECT_EQ(FormatStamp14(*r), "20261215050542");
}

TEST(RFC3339Test, LocalZoneFormatAndRoundTrip) {
  TimePoint t = At(2026, 12, 15, 5, 5, 42) + nanoseconds(120000000);
  InZone("UTC", [&] { EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T05:05:42.12Z"); });
  InZone("Europe/Helsinki", [&] { EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T07:05:42.12+02:00"); });
  EXPECT_EQ(FormatRFC3339NanoUTC(At(2026, 1, 1, 0, 0, 0)), "2026-01-01T00:00:00Z");
  auto back = ParseRFC3339("2026-12-15T07:05:42.12+02:00");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  auto nine = ParseRFC3339("2026-12-15T05:05:42.123456789Z");
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(FormatRFC3339NanoUTC(*nine), "2026-12-15T05:05:42.123456789Z");
}

// Fractions lose their trailing zeros only; offsets west and east, and times before 1970.
TEST(RFC3339Test, FractionsAndOffsets) {
  const TimePoint base = At(2026, 3, 9, 4, 5, 6);
  const struct {
    TimePoint t;
    const char* zone;
    const char* want;
  } cases[] = {
      {base + nanoseconds(1), "UTC", "2026-03-09T04:05:06.000000001Z"},
      {base + nanoseconds(100000000), "UTC", "2026-03-09T04:05:06.1Z"},
      {base + nanoseconds(10000), "UTC", "2026-03-09T04:05:06.00001Z"},
      {base + nanoseconds(999999999), "UTC", "2026-03-09T04:05:06.999999999Z"},
      {At(1970, 1, 1, 0, 0, 0) - nanoseconds(1), "UTC", "1969-12-31T23:59:59.999999999Z"},
      {At(1700, 1, 1, 0, 0, 0), "UTC", "1700-01-01T00:00:00Z"},
      {base, "America/St_Johns", "2026-03-09T01:35:06-02:30"},
      {base, "Asia/Kolkata", "2026-03-09T09:35:06+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    InZone(c.zone, [&] { EXPECT_EQ(FormatRFC3339Nano(c.t), c.want); });
  }
}

TEST(RFC3339Test, RejectsMalformed) {
  for (const char* bad :
       {"2026-12-15", "2026-12-15T05:05:42", "2026-02-30T00:00:00Z", "2026-12-15 05:05:42Z", "2026-12-15T05:05:42.Z",
        "not a time", "2026-12-15T05:05:42+0200", "2026-12-15T05:05:42Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// A TimePoint counts nanoseconds around 1970; instants it cannot hold are errors, not
// overflowed arithmetic.
TEST(RFC3339Test, YearsATimePointCannotHoldAreErrors) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0001-01-01T00:00:00Z", false},     {"9999-12-31T23:59:59.999999999Z", false},
      {"1677-09-21T00:12:44Z", true},      {"1677-09-21T00:12:43Z", false},
      {"2262-04-11T23:47:15Z", true},      {"2262-04-11T23:47:16Z", false},
      {"2262-04-12T01:47:15+02:00", true}, {"1677-09-20T23:12:44-01:00", true},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_NE(r.error().text().find("out of range"), std::string::npos) << c.text;
    }
  }
}

}  // namespace
}  // namespace enactor

namespace enactor {
namespace {

TEST(GoTimeTest, DefaultAndSourceForms) {
  using namespace std::chrono;
  TimePoint t = TimePoint(sys_days(year{2026} / 12 / 15)) + hours(5) + minutes(5) + seconds(42) + milliseconds(120);
  setenv("TZ", "Europe/Helsinki", 1);
  tzset();
  EXPECT_EQ(FormatGoTime(t), "2026-12-15 07:05:42.12 +0200 EET");
  EXPECT_EQ(FormatGoTimeSharp(t), "time.Date(2026, time.December, 15, 7, 5, 42, 120000000, time.Local)");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace enactor
