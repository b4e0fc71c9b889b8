// Duration text and RFC 3339 time text, shown to users and stored in files.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tavrin {

// 0s, 850µs, 12.345ms, 45s, 2m0s, 1h0m5s, 1.5s, -1.5s
std::string FormatDuration(std::chrono::nanoseconds d);

struct LocalTime {
  std::tm tm{};
  long offset_seconds = 0;
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);
// Calendar fields of t in UTC.
std::tm ToUTC(std::chrono::system_clock::time_point t);

// 2026-01-31T09:05:07+01:00 (local offset; "Z" when the offset is zero).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace tavrin
