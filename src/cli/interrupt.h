// Ties the interrupt (Ctrl+C) and termination signals to a cancellation while it lives.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"

namespace tavrin::cli {

class InterruptCanceller {
 public:
  // Create before any other thread starts: the signals are taken away from every thread but
  // this object's watcher, which takes every one of them while the object lives. The first
  // cancels; later ones change nothing.
  explicit InterruptCanceller(CancelFunc cancel);
  // Stops listening. Without a signal so far the signals get their usual effect again; after
  // one the process is on its way out, and further ones are ignored so that they cannot turn
  // a clean exit into a killed one.
  ~InterruptCanceller();
  InterruptCanceller(const InterruptCanceller&) = delete;
  InterruptCanceller& operator=(const InterruptCanceller&) = delete;

 private:
  // What the watcher sleeps on and the destructor wakes it with.
  struct Waiting;
  std::unique_ptr<Waiting> waiting_;
  std::atomic<bool> signalled_{false};
  std::thread watcher_;
};

}  // namespace tavrin::cli
