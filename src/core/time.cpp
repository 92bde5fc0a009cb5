/*
 * Converts between nanosecond time stamps and RFC 3339 text, epoch milliseconds and local calendar
 * fields. Splits into whole seconds and a remainder round down, so the remainder is never
 * negative, even before 1970. Parsing reads fixed positions first, then the optional fraction and
 * the zone, and checks ranges last. Local offsets come from detail::localCalendar.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/time_detail.h"

namespace norvane::core {

using namespace std::chrono;

SysTime now() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string formatRFC3339(SysTime t) {
  auto secs = floor<seconds>(t);
  auto frac = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is padded to nine digits before trailing zeros go: 120,000,000 ns prints as
  // ".12", and 5,000,000 ns as ".005".
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

namespace {

// Reads exactly n decimal digits at pos, with no sign or space allowed; out is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<SysTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {} as RFC 3339", quote(s)); };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index, so s[4] to s[16] exist once it passes.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000; after nine digits scale
    // is 0 and later ones add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // ok() below turns away dates such as 30 February, which sys_days would otherwise roll into
  // March.
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // The clock counts nanoseconds in 64 bits: years outside 1678-2261 would
  // overflow it.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59 || Y < 1678 || Y > 2261) return bad();
  SysTime t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + nanoseconds{nanos};
  // The text is local to its offset, so the offset is subtracted: 12:00+02:00 has 7200 and becomes
  // 10:00Z.
  return t - seconds{offset};
}

int64_t unixMillis(SysTime t) {
  // Rounds towards the past: one nanosecond before the epoch is -1, not 0.
  return floor<milliseconds>(t).time_since_epoch().count();
}

SysTime fromUnixMillis(int64_t ms) {
  return SysTime{milliseconds{ms}};
}

LocalTime toLocal(SysTime t) {
  auto secs = floor<seconds>(t);
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  int offset = detail::localCalendar(tt, tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>((t - secs).count()),
                   offset};
}

SysTime fromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return SysTime{seconds{tt}};
}

}  // namespace norvane::core
