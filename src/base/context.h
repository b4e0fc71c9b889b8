// The cancellation tree: process -> Run -> session -> session tasks. Cancelling a node
// cancels its whole branch; deadlines cancel by themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavrin {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else a null Error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks at most d; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs fn once when the context is cancelled, at once (on this thread) if it already is.
  // Returns 0 in that case, else an id for RemoveCallback.
  CallbackId OnCancel(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context; copyable, idempotent, safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace tavrin
