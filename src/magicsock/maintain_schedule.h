// The maintenance loop's once-a-second decisions, apart from the loop so they can be checked
// without waiting: peers without a usable direct path are pinged every tick, all peers every
// 15th tick (keeping a path alive well inside its 45 seconds), STUN every 30th.
#pragma once

#include <cstdint>
#include <vector>

#include "magicsock/clock.h"
#include "magicsock/peer_table.h"

namespace tavrin::magicsock {

inline constexpr uint64_t kPingAllEveryTicks = 15;
inline constexpr uint64_t kSTUNEveryTicks = 30;

// Ticks count from 1, one a second after the socket opened.
inline bool stunDueAt(uint64_t tick) { return tick % kSTUNEveryTicks == 0; }

// The peers to ping at this tick; reads path state, so the caller holds the table's lock.
std::vector<PeerPtr> peersToPing(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now);

}  // namespace tavrin::magicsock
