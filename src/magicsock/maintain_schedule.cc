/*
 * Decides, for each one-second tick, which peers the maintenance loop pings and when it must next
 * wake, using each peer's direct-path validity and its unanswered-round counter.
 */
#include "magicsock/maintain_schedule.h"

#include <algorithm>

namespace tavrin::magicsock {

std::vector<PeerPtr> peersToPing(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now) {
  std::vector<PeerPtr> out;
  bool all = tick % kPingAllEveryTicks == 0;
  for (const PeerPtr& p : peers) {
    bool retry = p->unansweredPingRounds > 0;
    if (retry) p->unansweredPingRounds--;
    if (!all && !retry && directPathValidAt(p.get(), now)) continue;
    out.push_back(p);
    // The counter is re-armed after the decrement, so a peer in the all-peers round at tick 15 is
    // retried at ticks 16 through 25 unless a pong zeroes the counter.
    if (all) p->unansweredPingRounds = kUnansweredPingRounds;
  }
  return out;
}

uint64_t nextBusyTick(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now) {
  // Tick 7 gives 15, and tick 15 gives 30.
  uint64_t next = (tick / kPingAllEveryTicks + 1) * kPingAllEveryTicks;
  for (const PeerPtr& p : peers) {
    if (p->unansweredPingRounds > 0 || !directPathValidAt(p.get(), now)) return tick + 1;
    // Valid, so lastDirect is set: the first whole tick at or after the path's end.
    const auto left = *p->lastDirect + kDirectPathLifetime - now;
    const auto ticks = std::chrono::ceil<std::chrono::seconds>(left).count();
    // A path that has already reached its end still yields tick + 1.
    next = std::min(next, tick + static_cast<uint64_t>(std::max<int64_t>(ticks, 1)));
  }
  return next;
}

void pingUntilAnswered(const std::vector<PeerPtr>& peers) {
  for (const PeerPtr& p : peers) p->unansweredPingRounds = kUnansweredPingRounds;
}

}  // namespace tavrin::magicsock
