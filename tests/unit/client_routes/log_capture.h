// Collects log messages (without the time prefix) for the life of the object.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace tavrin::client {

// gRPC's own messages reach the log from its threads at any time, so the lines are read under
// the lock they are written under.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::string_view text = line.substr(log::Prefix().size());
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      MutexLock lock(mu_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }

  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  void clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace tavrin::client
