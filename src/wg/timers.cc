/*
 * PeerTimers keeps five optional deadlines, one per WireGuard timer. Event methods arm or clear
 * them, and Expire turns the ones that are due into TimerAction bits. NextDeadline gives the
 * earliest deadline still armed, so the serving task can sleep until then. Every arming goes
 * through Arm, which also reports the deadline to the shared TimerWake.
 */
#include "wg/timers.h"

namespace tavrin::wg {

TimerConfig TimerConfig::ScaledTo(Duration rekey) {
  TimerConfig d;
  // Every constant is multiplied by rekey / 120s. For example, rekey = 12s gives a factor of 0.1,
  // so reject becomes 18s, attempt 9s, timeout 0.5s, keepalive 1s and jitter about 33ms.
  const double factor = static_cast<double>(rekey.count()) / static_cast<double>(d.rekeyAfterTime.count());
  auto scale = [&](Duration x) { return Duration(static_cast<Duration::rep>(static_cast<double>(x.count()) * factor)); };
  TimerConfig c;
  c.rekeyAfterTime = rekey;
  c.rejectAfterTime = scale(d.rejectAfterTime);
  c.rekeyAttemptTime = scale(d.rekeyAttemptTime);
  c.rekeyTimeout = scale(d.rekeyTimeout);
  c.keepaliveTimeout = scale(d.keepaliveTimeout);
  c.maxJitter = scale(d.maxJitter);
  return c;
}

// Integer division of the durations, so the defaults give 90s / 5s = 18 retries.
PeerTimers::PeerTimers(const TimerConfig& config, std::function<Duration()> jitter, TimerWake* wake)
    : config_(config),
      jitter_(std::move(jitter)),
      wake_(wake),
      maxAttempts_(static_cast<int>(config.rekeyAttemptTime / config.rekeyTimeout)) {}

void PeerTimers::DataSent(Clock::time_point now) {
  // Arms only when not already armed, so a stream of sends cannot keep pushing it back. With the
  // defaults it fires 10s + 5s + jitter after the first unanswered send.
  if (!newHandshake_) Arm(newHandshake_, now + config_.keepaliveTimeout + config_.rekeyTimeout + jitter_());
}

void PeerTimers::DataReceived(Clock::time_point now) {
  if (!keepalive_) {
    Arm(keepalive_, now + config_.keepaliveTimeout);
  } else {
    // A keepalive is already pending; Expire re-arms it once more after it fires.
    needAnotherKeepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent(Clock::time_point) {
  keepalive_.reset();
}

void PeerTimers::AnyAuthenticatedPacketReceived(Clock::time_point) {
  newHandshake_.reset();
}

void PeerTimers::AnyAuthenticatedPacketTraversal(Clock::time_point now) {
  if (persistentInterval_.count() > 0) Arm(persistent_, now + persistentInterval_);
}

void PeerTimers::HandshakeInitiated(Clock::time_point now, bool retry) {
  // A retry keeps the count that Expire compares against maxAttempts_.
  if (!retry) attempts_ = 0;
  Arm(retransmit_, now + config_.rekeyTimeout + jitter_());
}

void PeerTimers::HandshakeComplete(Clock::time_point) {
  retransmit_.reset();
  attempts_ = 0;
}

void PeerTimers::SessionDerived(Clock::time_point now) {
  // Re-armed on every new session, so with the defaults it fires 540s after the latest one.
  Arm(zeroKeys_, now + 3 * config_.rejectAfterTime);
}

void PeerTimers::Stop() {
  retransmit_.reset();
  keepalive_.reset();
  newHandshake_.reset();
  zeroKeys_.reset();
  persistent_.reset();
  needAnotherKeepalive_ = false;
  attempts_ = 0;
}

unsigned PeerTimers::Expire(Clock::time_point now) {
  unsigned actions = kActionNone;
  if (Due(retransmit_, now)) {
    retransmit_.reset();
    // Starting from a fresh initiation, expiries 1 to 18 ask for retries and the 19th gives up.
    // The give-up arms zeroKeys_ only when it is unset, so an earlier session deadline is kept.
    if (attempts_ >= maxAttempts_) {
      actions |= kActionGiveUpHandshake;
      attempts_ = 0;
      if (!zeroKeys_) Arm(zeroKeys_, now + 3 * config_.rejectAfterTime);
    } else {
      attempts_++;
      actions |= kActionRetransmitHandshake;
    }
  }
  if (Due(keepalive_, now)) {
    keepalive_.reset();
    actions |= kActionSendKeepalive;
    if (needAnotherKeepalive_) {
      needAnotherKeepalive_ = false;
      Arm(keepalive_, now + config_.keepaliveTimeout);
    }
  }
  if (Due(newHandshake_, now)) {
    newHandshake_.reset();
    actions |= kActionNewHandshake;
  }
  if (Due(zeroKeys_, now)) {
    zeroKeys_.reset();
    actions |= kActionZeroKeys;
  }
  if (Due(persistent_, now)) {
    persistent_.reset();
    // The interval may have been set to zero after this deadline was armed.
    if (persistentInterval_.count() > 0) actions |= kActionPersistentKeepalive;
  }
  return actions;
}

// Overwrites the deadline even when it is later. TimerWake wakes the task only when the deadline
// moves its moment earlier.
void PeerTimers::Arm(Deadline& d, Clock::time_point at) {
  d = at;
  if (wake_) wake_->Armed(at);
}

void PeerTimers::Earliest(std::optional<Clock::time_point>& acc, const Deadline& d) {
  if (d && (!acc || *d < *acc)) acc = d;
}

std::optional<Clock::time_point> PeerTimers::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Deadline* d : {&retransmit_, &keepalive_, &newHandshake_, &zeroKeys_, &persistent_})
    Earliest(next, *d);
  return next;
}

}  // namespace tavrin::wg
