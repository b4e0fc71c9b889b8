// A peer of the device: its keys, handshake, sessions, endpoint, timers and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "wg/bind.h"
#include "wg/cookie.h"
#include "wg/noise.h"
#include "wg/replay.h"
#include "wg/timers.h"

namespace tavrin::wg {

// One secure session: its transport keys, which live only in the two cipher contexts and are
// wiped with them when the session goes, and its counters.
struct Keypair {
  explicit Keypair(const SessionKeys& keys) : sealer(keys.send, true), opener(keys.receive, false) {}

  Mutex sendMu;  // the data path, keepalives and handshakes may send at once
  AeadKey sealer GUARDED_BY(sendMu);
  std::atomic<uint64_t> sendCounter{0};
  Mutex receiveMu;  // one receive loop per socket; guards the opener and the window
  AeadKey opener GUARDED_BY(receiveMu);
  ReplayWindow replay GUARDED_BY(receiveMu);
  Clock::time_point created;
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// Made only with std::make_shared: the device's index table holds weak references.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // wake hears of every timer the peer arms.
  Peer(const Key& publicKey, const TimerConfig& timers, TimerWake* wake);
  ~Peer();

  const Key publicKey;

  // Guards every field below that is not atomic. Never held across a send.
  Mutex mu;
  Handshake handshake GUARDED_BY(mu);
  std::shared_ptr<Keypair> current GUARDED_BY(mu), previous GUARDED_BY(mu), next GUARDED_BY(mu);
  EndpointPtr endpoint GUARDED_BY(mu);
  PeerTimers timers GUARDED_BY(mu);
  Clock::time_point lastSentInitiation GUARDED_BY(mu){};
  Clock::time_point lastConsumedInitiation GUARDED_BY(mu){};
  bool sentLastMinuteHandshake GUARDED_BY(mu) = false;
  // Set when the device drops the peer; work already under way for it then stops.
  bool removed GUARDED_BY(mu) = false;
  // Packets waiting for a session, copied with room for the header in front.
  std::deque<std::vector<uint8_t>> staged GUARDED_BY(mu);
  static constexpr size_t kMaxStaged = 128;

  CookieGenerator cookies;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeUnixNanos{0};
  // Set by the data path when a handshake should start; the device's control task acts.
  std::atomic<bool> wantHandshake{false};
};

}  // namespace tavrin::wg
