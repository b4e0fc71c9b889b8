#include "client/resume_queue.h"

namespace tavrin::client {

ResumeQueue::ResumeQueue() : s_(std::make_shared<State>()) {}

void ResumeQueue::Offer() {
  {
    std::lock_guard lock(s_->mu);
    s_->pending = true;
  }
  s_->cv.notify_all();
}

void ResumeQueue::Drain() {
  std::lock_guard lock(s_->mu);
  s_->pending = false;
}

bool ResumeQueue::Wait(const Context& ctx) {
  auto id = ctx.OnCancel([s = s_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->pending || ctx.Done(); });
    if (!ctx.Done()) {
      s_->pending = false;
      got = true;
    }
  }
  ctx.RemoveCallback(id);
  return got;
}

}  // namespace tavrin::client
