// The relay client's connection loop: connect, wait for the loss, retry with exponential
// backoff and jitter, and log the state changes an operator needs to see. It reaches the
// client, the clocks and sleeping through ReconnectHost, so tests can run it on a fake clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::relay {

struct Backoff {
  std::chrono::nanoseconds initial = std::chrono::seconds(1);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  // A session that lasted this long resets the backoff and is retried at once.
  std::chrono::nanoseconds stableSession = std::chrono::seconds(30);
  // Dial and handshake of one attempt share it.
  std::chrono::nanoseconds attemptBudget = std::chrono::seconds(10);
};

class ReconnectHost {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~ReconnectHost() = default;

  virtual Status Connect(const Context& ctx) = 0;
  // True once the current connection is lost; false when ctx ends or the client is closed.
  virtual bool WaitLost(const Context& ctx) = 0;
  // False when interrupted by ctx or Close.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
  virtual std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) = 0;
  virtual SteadyTime Now() = 0;
  virtual WallTime WallNow() = 0;
  virtual bool Closed() = 0;
  // The current membership token's expiry, when it has one.
  virtual std::optional<WallTime> TokenExpiry() = 0;
  virtual void Recovered() = 0;
  virtual void Log(const std::string& line) = 0;
  // True once after the host's network changed: a loss it caused is ours, not the relay's
  // flapping, and the new network is the likeliest moment for an attempt to succeed, so the
  // next one goes at once with the backoff started over. Sleep ends early when it turns true.
  virtual bool TakeFreshStart() = 0;
};

// Runs until ctx ends or the client is closed.
void RunConnectionLoop(const Context& ctx, ReconnectHost& host, std::string_view serverAddr, const Backoff& backoff);

// d/2 plus a uniform random amount in [0, d/2]; 0 for d <= 0.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);

}  // namespace tavrin::relay
