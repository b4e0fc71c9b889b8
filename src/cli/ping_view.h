// The decoded "/ping" reply and the line `ping` prints for one attempt.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::cli {

struct pingResponse {
  double RTTMS = 0;
  bool Success = false;
  std::string Target;
  std::string Error;
};

Result<pingResponse> decodePing(const std::string& body);

// The attempt's line; toStderr tells where it goes.
struct pingLine {
  std::string text;
  bool toStderr = false;
};
// typed: the target as the user gave it. body: the reply, or the request's error.
pingLine pingAttemptLine(int attempt, const std::string& typed, const Result<std::string>& body);

}  // namespace tavrin::cli
