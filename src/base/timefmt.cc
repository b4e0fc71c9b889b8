/*
 * Formats durations and RFC 3339 times. FormatDuration picks a unit by magnitude and writes
 * fractions through Fixed. FormatRFC3339 takes the wall-clock fields and zone offset from ToLocal.
 * Every call into the C time functions holds g_time_mu.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tavrin {

namespace {

// v / 10^digits with at most `digits` fraction digits, trailing zeros dropped.
std::string Fixed(uint64_t v, int digits) {
  // Fixed(1005, 3) has whole part "1" and fraction 5, padded to "005", giving "1.005";
  // Fixed(1500000000, 9) gives "1.5".
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// localtime/gmtime share static buffers and their portable *_r forms differ per
// platform, so every call into them goes through this one lock.
std::mutex g_time_mu;

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude of INT64_MIN does not fit in int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second, the unit follows the magnitude: 999 gives "999ns" and 12345678 gives
  // "12.345678ms".
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    // From one second up, hours and minutes are split off and the seconds keep up to nine fraction
    // digits. Minutes are printed whenever hours are, so 3605 s gives "1h0m5s" and 120 s gives
    // "2m0s".
    const uint64_t sec = 1000000000ULL;
    uint64_t hours = u / (3600 * sec);
    uint64_t rest = u % (3600 * sec);
    uint64_t mins = rest / (60 * sec);
    uint64_t secs = rest % (60 * sec);
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += Fixed(secs, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Passing the UTC fields to mktime as if they were local time gives a time that lies behind secs
// by the zone offset; copying tm_isdst stops mktime from adding a daylight hour. In UTC+1, mktime
// gives secs - 3600, so offset_seconds is 3600.
LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(g_time_mu);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  LocalTime out;
  out.tm = *std::localtime(&secs);
  std::tm gm = *std::gmtime(&secs);
  gm.tm_isdst = out.tm.tm_isdst;
  out.offset_seconds = static_cast<long>(std::difftime(secs, std::mktime(&gm)));
  return out;
}

// Holds the same lock because gmtime returns a shared buffer.
std::tm ToUTC(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(g_time_mu);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return *std::gmtime(&secs);
}

// A zero offset prints "Z", even for a local zone at UTC+0; otherwise the offset is ±HH:MM, so
// -16200 s gives "-04:30", and leftover seconds are dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
  long off = lt.offset_seconds;
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace tavrin
