// Progress lines meant for the user go to standard output, flushed at once so that they keep
// their place among the log lines on standard error.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/format.h"

namespace tavrin::client {

inline void progressText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

template <typename... A>
void progressf(std::string_view fmt, const A&... a) {
  progressText(Format(fmt, a...));
}

}  // namespace tavrin::client
