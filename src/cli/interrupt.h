// Ties the interrupt (Ctrl+C) and termination signals to a cancellation while it lives.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace tavrin::cli {

class InterruptCanceller {
 public:
  // Create before any other thread starts: the signals are taken away from every thread but
  // this object's watcher.
  explicit InterruptCanceller(CancelFunc cancel);
  // Stops listening; the signals get their usual effect again.
  ~InterruptCanceller();
  InterruptCanceller(const InterruptCanceller&) = delete;
  InterruptCanceller& operator=(const InterruptCanceller&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace tavrin::cli
