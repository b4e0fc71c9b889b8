// The per-peer timer rules of WireGuard as a state machine over an explicit clock: the
// device reports events and periodically asks which actions are due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace tavrin::wg {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The protocol's time constants. Tests and the test build of tavrin-wg shorten them.
struct TimerConfig {
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  Duration maxJitter = std::chrono::milliseconds(333);

  // All times scaled so that rekeyAfterTime becomes `rekey` (for tests of rekeying).
  static TimerConfig ScaledTo(Duration rekey);
};

// What is due; several may come at once.
enum TimerAction : unsigned {
  kActionNone = 0,
  kActionRetransmitHandshake = 1 << 0,  // send a new initiation (a retry)
  kActionGiveUpHandshake = 1 << 1,      // stop trying: drop the packets waiting for keys
  kActionSendKeepalive = 1 << 2,        // passive keepalive after received data
  kActionNewHandshake = 1 << 3,         // sent data got no answer: handshake again
  kActionZeroKeys = 1 << 4,             // no session for long: forget every key
  kActionPersistentKeepalive = 1 << 5,
};

// The moment the one task serving every peer's timers next looks at them. That task sleeps
// until the earliest deadline rather than ticking; a deadline armed before the moment brings
// it forward and wakes the task, one armed after it waits for that look.
class TimerWake {
 public:
  // `wake` makes the sleeping task wait again, now until when(); it must not take a peer's lock.
  explicit TimerWake(std::function<void()> wake) : wake_(std::move(wake)) {}

  // The task is about to look at every peer: until Planned, whatever is armed meanwhile sets
  // the moment (the task may have passed that peer already).
  void Looking() { next_.store(kNever); }
  // The task looked and found `earliest` (none: nothing armed).
  void Planned(std::optional<Clock::time_point> earliest) {
    if (earliest) Lower(earliest->time_since_epoch().count());
  }
  std::optional<Clock::time_point> when() const {
    Clock::rep t = next_.load();
    if (t == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }
  // From a peer's timers, under that peer's lock.
  void Armed(Clock::time_point deadline) {
    if (Lower(deadline.time_since_epoch().count())) wake_();
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  // Moves the moment to t if that is earlier; true when it did.
  bool Lower(Clock::rep t) {
    Clock::rep cur = next_.load();
    while (t < cur) {
      if (next_.compare_exchange_weak(cur, t)) return true;
    }
    return false;
  }

  std::function<void()> wake_;
  std::atomic<Clock::rep> next_{kNever};
};

class PeerTimers {
 public:
  // `jitter` returns a random duration in [0, maxJitter); tests pass a fixed one. `wake`, when
  // given, hears of every deadline armed.
  PeerTimers(const TimerConfig& config, std::function<Duration()> jitter, TimerWake* wake = nullptr);

  void SetPersistentKeepalive(Duration interval) { persistentInterval_ = interval; }
  Duration persistentKeepalive() const { return persistentInterval_; }

  // Events, named after what just happened.
  void DataSent(Clock::time_point now);
  void DataReceived(Clock::time_point now);
  void AnyAuthenticatedPacketSent(Clock::time_point now);
  void AnyAuthenticatedPacketReceived(Clock::time_point now);
  void AnyAuthenticatedPacketTraversal(Clock::time_point now);
  // A fresh attempt (not a retry) restarts the count of attempts.
  void HandshakeInitiated(Clock::time_point now, bool retry);
  void HandshakeComplete(Clock::time_point now);
  void SessionDerived(Clock::time_point now);
  // The device went down or the peer is being removed.
  void Stop();

  // Fires every expired timer and returns the actions; a retransmission re-arms only
  // when the device reports the new initiation through HandshakeInitiated.
  unsigned Expire(Clock::time_point now);
  std::optional<Clock::time_point> NextDeadline() const;
  int handshakeAttempts() const { return attempts_; }

 private:
  using Deadline = std::optional<Clock::time_point>;
  static bool Due(const Deadline& d, Clock::time_point now) { return d && *d <= now; }
  static void Earliest(std::optional<Clock::time_point>& acc, const Deadline& d);
  void Arm(Deadline& d, Clock::time_point at);

  TimerConfig config_;
  std::function<Duration()> jitter_;
  TimerWake* wake_;
  Duration persistentInterval_{0};
  int maxAttempts_;
  int attempts_ = 0;
  bool needAnotherKeepalive_ = false;
  Deadline retransmit_, keepalive_, newHandshake_, zeroKeys_, persistent_;
};

}  // namespace tavrin::wg
