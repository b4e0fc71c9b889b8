// The maintenance loop's once-a-second decisions, apart from the loop so they can be checked
// without waiting: peers without a usable direct path are pinged every tick, all peers every
// 15th tick (keeping a path alive well inside its 45 seconds), STUN every 30th; the rounds of
// all peers also free the relay queue's buffers that went unused since the last such round and
// hand the process's freed memory back to the system. A round that pings a peer with a valid
// path is repeated every tick until a direct pong answers, at most kUnansweredPingRounds times:
// the peer learns our address only from a ping that arrives, so one lost ping must not cost the
// next 15 seconds. Ticks with nothing to do are slept through, so a node whose paths all stand
// wakes for the rounds alone.
#pragma once

#include <cstdint>
#include <vector>

#include "magicsock/clock.h"
#include "magicsock/peer_table.h"

namespace tavrin::magicsock {

inline constexpr uint64_t kPingAllEveryTicks = 15;
inline constexpr uint64_t kSTUNEveryTicks = 30;
inline constexpr uint64_t kTrimEveryTicks = kPingAllEveryTicks;
inline constexpr unsigned kUnansweredPingRounds = 10;

// STUN's rounds and the trims fall on rounds of every peer, which the sleeping loop wakes for
// anyway.
static_assert(kSTUNEveryTicks % kPingAllEveryTicks == 0 && kTrimEveryTicks % kPingAllEveryTicks == 0);

// Ticks count from 1, one a second after the socket opened.
inline bool stunDueAt(uint64_t tick) { return tick % kSTUNEveryTicks == 0; }
inline bool trimDueAt(uint64_t tick) { return tick % kTrimEveryTicks == 0; }

// The peers to ping at this tick, counting down their unanswered rounds; the caller holds the
// table's lock for writing.
std::vector<PeerPtr> peersToPing(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now);

// The first tick after tick (reached at now) with work: the next one while some peer is
// pinged every tick, else the next round of every peer or the tick at which a direct path
// runs out, whichever comes first. The caller holds the table's lock.
uint64_t nextBusyTick(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now);

// After a network change every peer is pinged at once and then every tick until it answers.
void pingUntilAnswered(const std::vector<PeerPtr>& peers);

// A direct pong: the peer has our current address, so its fast rounds end.
inline void pingAnswered(peerState& peer) { peer.unansweredPingRounds = 0; }

}  // namespace tavrin::magicsock
