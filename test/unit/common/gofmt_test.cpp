#include "common/gofmt.h"

#include <gtest/gtest.h>

namespace enactor {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDurationTest, Table) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {minutes(1), "1m0s"},
      {minutes(6) + milliseconds(30500), "6m30.5s"},
      {hours(1) + minutes(20), "1h20m0s"},
      {-hours(1), "-1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {seconds(90 * 60), "1h30m0s"},
      {nanoseconds(1), "1ns"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(FormatFloatTest, VerbVAndJsonForms) {
  struct Case {
    double v;
    const char* v_form;
    const char* json_form;
  } cases[] = {
      {3.0, "3", "3"},
      {0.1, "0.1", "0.1"},
      {1e21, "1e+21", "1e+21"},
      {1e20, "1e+20", "100000000000000000000"},
      {123456.0, "123456", "123456"},
      {1234567.0, "1.234567e+06", "1234567"},
      {1e-5, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {-2.5, "-2.5", "-2.5"},
      {0.000123, "0.000123", "0.000123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.v_form) << c.v_form;
    EXPECT_EQ(FormatJSONFloat(c.v), c.json_form) << c.json_form;
  }
}

TEST(QuoteTest, EscapesLikePercentQ) { EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""); }

}  // namespace
}  // namespace enactor
