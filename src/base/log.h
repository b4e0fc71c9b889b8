// The standard log: "2026/01/31 09:05:07 text" lines, local time on standard error by
// default, UTC and another stream for the service log.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tavrin::log {

void Write(std::string_view message);

template <typename... A>
void Printf(std::string_view fmt, const A&... a) {
  Write(Format(fmt, a...));
}

// Where lines go; nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);
void SetUTC(bool utc);
// The "2026/01/31 09:05:07 " prefix for the current time.
std::string Prefix();

}  // namespace tavrin::log
