/*
 * Implements the single-slot signal as a pending flag under a mutex plus a condition variable:
 * Offer sets the flag and wakes waiters, Drain clears it, and Wait clears it when it takes it or
 * gives up once the context is cancelled.
 */
#include "client/resume_queue.h"


namespace tavrin::client {

ResumeQueue::ResumeQueue() : s_(std::make_shared<State>()) {}

void ResumeQueue::Offer() {
  {
    MutexLock lock(s_->mu);
    s_->pending = true;
  }
  s_->cv.notify_all();
}

void ResumeQueue::Drain() {
  MutexLock lock(s_->mu);
  s_->pending = false;
}

bool ResumeQueue::Wait(const Context& ctx) {
  // The callback takes the mutex before notifying, so its wake-up cannot fall between the waiter's
  // predicate check and its sleep; it holds its own reference to the state.
  auto id = ctx.OnCancel([s = s_] {
    MutexLock lock(s->mu);
    s->cv.notify_all();
  });
  bool got = false;
  {
    MutexLock lock(s_->mu);
    s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return s_->pending || ctx.Done(); });
    // When cancelled, a pending signal is left in place for a later Wait.
    if (!ctx.Done()) {
      s_->pending = false;
      got = true;
    }
  }
  ctx.RemoveCallback(id);
  return got;
}

}  // namespace tavrin::client
