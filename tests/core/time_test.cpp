#include "core/time.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace norvane::core;
using namespace std::chrono;

TEST(Time, FormatRFC3339) {
  SysTime base = sys_days{2026y / 12 / 15} + 10h + 4min + 5s;
  EXPECT_EQ(formatRFC3339(base), "2026-12-15T10:04:05Z");
  EXPECT_EQ(formatRFC3339(base + 120ms), "2026-12-15T10:04:05.12Z");
  EXPECT_EQ(formatRFC3339(base + 1ns), "2026-12-15T10:04:05.000000001Z");
  EXPECT_EQ(formatRFC3339(SysTime{}), "1970-01-01T00:00:00Z");
}

TEST(Time, ParseRFC3339) {
  SysTime want = sys_days{2026y / 12 / 15} + 10h + 4min + 5s;
  EXPECT_EQ(*parseRFC3339("2026-12-15T10:04:05Z"), want);
  EXPECT_EQ(*parseRFC3339("2026-12-15T12:04:05+02:00"), want);
  EXPECT_EQ(*parseRFC3339("2026-12-15T10:04:05.5Z"), want + 500ms);
  EXPECT_EQ(formatRFC3339(*parseRFC3339("2026-12-15T10:04:05.123456789Z")), "2026-12-15T10:04:05.123456789Z");
  for (const char* bad : {"", "2026-12-15", "2026-13-15T10:04:05Z", "2026-12-15T10:04:05", "2026-02-30T00:00:00Z",
                          "2026-12-15T10:04:05Zjunk", "2026-12-15T10:04:05.Z",
                          // beyond what the clock holds (a hand-edited config.json)
                          "4631-03-01T10:00:00Z", "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  EXPECT_TRUE(parseRFC3339("2261-12-31T23:59:59Z"));
  EXPECT_TRUE(parseRFC3339("1678-01-01T00:00:00Z"));
}

namespace {

// The C runtime's zone for local times; empty for the system's.
void setZone(const char* zone) {
#ifdef _WIN32
  // Windows' C runtime reads only a zone's name and offset, not the tz
  // database.
  _putenv_s("TZ", *zone ? "EET-2" : "");
  _tzset();
#else
  if (*zone) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

}  // namespace

TEST(Time, MillisAndLocal) {
  SysTime t = sys_days{2026y / 7 / 1} + 9h;
  EXPECT_EQ(fromUnixMillis(unixMillis(t)), t);
  setZone("Europe/Bucharest");
#ifdef _WIN32
  // The C runtime's own zone rules have no summer time: a winter day.
  t = sys_days{2026y / 1 / 15} + 9h;
  const int hour = 11, offset = 2 * 3600;
#else
  const int hour = 12, offset = 3 * 3600;  // summer time: UTC+3
#endif
  auto l = toLocal(t);
  EXPECT_EQ(l.hour, hour);
  EXPECT_EQ(l.offsetSeconds, offset);
  EXPECT_EQ(fromLocal(l.year, l.month, l.day, hour, 0, 0), t);
  setZone("");
}
