/*
 * Implements the cancellation tree declared in the header. Each derived context owns a shared
 * State holding its error, deadline and pending callbacks, and a child hooks into its parent by
 * registering a callback that cancels it with the parent's error. Cancel records the error once,
 * wakes waiters, unhooks from the parent and then runs the callbacks outside the lock. Deadlines
 * are fired by one lazily started thread that holds only weak references, so a context dropped
 * before its deadline is skipped. A null state is Background, which every query treats as never
 * done.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace tavrin {

// Sentinels, so Is compares them by identity; Err hands back these very values, or the parent's
// error passed down.
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Shared by a Context and every copy of its CancelFunc, and held only weakly by the deadline
// thread and by the parent's hook callback.
struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because OnCancel returns 0 to mean the callback has already run.
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // Where this node hangs in its parent, so that cancelling it unhooks it.
  std::shared_ptr<State> parent;
  // This node's callback id in the parent's map; 0 when there is none, so Cancel skips the unhook.
  CallbackId parent_hook = 0;

  // Only the first call acts, since a later one finds err set. Callbacks are swapped out and run
  // after mu is released, because they cancel children or may call back into this context; the
  // parent's mutex is taken only after this one is dropped, so this path never holds both.
  void Cancel(const Error& why) {
    std::map<CallbackId, std::function<void()>> run;
    std::shared_ptr<State> p;
    CallbackId hook = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      // Moving parent out drops the strong reference, so a cancelled child stops keeping its
      // parent's state alive.
      p = std::move(parent);
      hook = parent_hook;
    }
    cv.notify_all();
    if (p && hook) {
      std::lock_guard lock(p->mu);
      // Keeps the parent's map from growing with children already cancelled; if the parent is
      // itself cancelling, its map was already swapped out and the erase finds nothing.
      p->callbacks.erase(hook);
    }
    // Ids only grow, so callbacks run in the order they were registered.
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread fires every deadline.
class DeadlineTimer {
 public:
  // Built on first use; the worker thread is started only by the first Add, and the destructor
  // stops and joins it at static destruction.
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      // Keyed by time, so begin() is always the earliest deadline; equal deadlines sit side by
      // side.
      queue_.emplace(at, std::move(s));
      if (!thread_.joinable()) {
        thread_ = std::thread([this] {
          NameThisThread("ctx-deadlines");
          Loop();
        });
      }
    }
    // Wakes the loop so it recomputes its wait when the new deadline is earlier than the one it
    // sleeps on.
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // wait_until may return early on a notify or spuriously, so the loop goes round and
      // re-examines the queue head.
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = it->second.lock();
      queue_.erase(it);
      if (!state) continue;
      // The queue lock is released around Cancel so that callbacks it runs may reach Add without
      // deadlocking.
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never cancelled: block for good, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

// Background can never be done, so the full d is slept and false returned.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

// When already done, fn runs on the calling thread after mu is released, so fn may use this
// context itself.
Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

// The child copies the parent's deadline only so Deadline reports it; it starts no timer of its
// own and is cancelled through the parent's callback. A parent already done gives a child born
// done with the same error.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    s->deadline = parent.Deadline();
    std::weak_ptr<Context::State> weak = s;
    auto parent_err = parent.Err();
    if (parent_err) {
      s->err = parent_err;
    } else {
      std::weak_ptr<Context::State> weak_parent = parent.state_;
      // Both captures are weak: the hook must not keep the child alive, nor may the parent's state
      // own itself through its own map. By the time it runs, Cancel has set the parent's err.
      auto id = parent.OnCancel([weak, weak_parent] {
        auto child = weak.lock();
        auto p = weak_parent.lock();
        if (!child || !p) return;
        Error why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        child->Cancel(why);
      });
      // 0 means the parent was cancelled between the Err check and the registration, so the
      // callback already ran here; the child takes the parent's error and keeps no hook.
      if (id == 0) {
        s->err = parent.Err();
      } else {
        s->parent = parent.state_;
        s->parent_hook = id;
      }
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  {
    std::lock_guard lock(s->mu);
    // A deadline later than the inherited one is ignored, as the parent cancels first: a parent at
    // now+5s with a request for now+10s keeps now+5s.
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
  }
  // A deadline already past cancels at once without involving the timer thread.
  if (Context::Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace tavrin
