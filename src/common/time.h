// Time helpers used everywhere: UTC fourteen-digit stamps ("20261215050542"), RFC 3339
// text with up to nine fractional digits in the local zone, and ISO 8601 log stamps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace enactor {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYYMMDDhhmmss" of `t` in UTC.
std::string FormatStamp14(TimePoint t);
// Reads "YYYYMMDDhhmmss" as UTC; anything but fourteen digits of a real date and time fails.
Result<TimePoint> ParseStamp14(std::string_view text);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the zone offset
// of the local zone ("Z" when the offset is zero).
std::string FormatRFC3339Nano(TimePoint t);
// The same in UTC.
std::string FormatRFC3339NanoUTC(TimePoint t);
// Reads RFC 3339 date-time text (fractional seconds optional, "Z" or an offset).
Result<TimePoint> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05.000Z0700" in the local zone: the log's ISO 8601 stamp.
std::string FormatISO8601Millis(TimePoint t);

// %v of a point in time: "2026-12-15 07:05:42.12 +0200 EET" (local zone, fraction trimmed).
std::string FormatGoTime(TimePoint t);
// %#v of a point in time: "time.Date(2026, time.December, 15, 7, 5, 42, 120000000, time.Local)".
std::string FormatGoTimeSharp(TimePoint t);

// The test clock: code that stamps times takes a clock so that tests can fix "now".
using NowFunc = TimePoint (*)();
inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace enactor
