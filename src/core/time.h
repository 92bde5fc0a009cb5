#pragma once
// Time stamps: RFC 3339 in UTC, milliseconds since the epoch, local calendar.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::core {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

SysTime now();

// "2026-12-15T10:04:05Z", with ".123" etc. only when the fraction is not zero
// (up to nine digits, trailing zeros dropped).
std::string formatRFC3339(SysTime t);
// Accepts "Z" or a numeric offset and any number of fractional digits (up to
// nine are kept).
Result<SysTime> parseRFC3339(std::string_view s);

int64_t unixMillis(SysTime t);
SysTime fromUnixMillis(int64_t ms);

// The local date and time of `t` in the process's time zone.
struct LocalTime {
  int year, month, day, hour, minute, second, nanosecond;
  int offsetSeconds;  // east of UTC
};
LocalTime toLocal(SysTime t);
// The instant of a local wall-clock time (as mktime resolves it).
SysTime fromLocal(int year, int month, int day, int hour, int minute, int second);

}  // namespace norvane::core
