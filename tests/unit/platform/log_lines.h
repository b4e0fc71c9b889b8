// The standard log's lines, without their time prefix, while one test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tavrin::platform {

class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      line.remove_prefix(log::Prefix().size());
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::platform
