// Collects log messages (without the time prefix) for the life of the object.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"

namespace tavrin::client {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::string_view text = line.substr(log::Prefix().size());
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      lines.emplace_back(text);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> lines;
};

}  // namespace tavrin::client
