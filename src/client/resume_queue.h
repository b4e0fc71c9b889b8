// A queue of empty signals with capacity 1: offering never blocks, repeated offers leave one
// signal, and a waiter also wakes when its context is cancelled.
#pragma once

#include <condition_variable>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"

namespace tavrin::client {

class ResumeQueue {
 public:
  ResumeQueue();
  // Leaves a signal unless one is already waiting.
  void Offer();
  // Removes a waiting signal, if any.
  void Drain();
  // Takes a signal, waiting for one; false when ctx is cancelled first.
  bool Wait(const Context& ctx);

 private:
  struct State {
    Mutex mu;
    std::condition_variable_any cv;
    bool pending GUARDED_BY(mu) = false;
  };
  // Shared with cancel callbacks that may still run after Wait returned.
  std::shared_ptr<State> s_;
};

}  // namespace tavrin::client
