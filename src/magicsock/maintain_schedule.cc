#include "magicsock/maintain_schedule.h"

namespace tavrin::magicsock {

std::vector<PeerPtr> peersToPing(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now) {
  std::vector<PeerPtr> out;
  bool all = tick % kPingAllEveryTicks == 0;
  for (const PeerPtr& p : peers) {
    bool retry = p->unansweredPingRounds > 0;
    if (retry) p->unansweredPingRounds--;
    if (!all && !retry && directPathValidAt(p.get(), now)) continue;
    out.push_back(p);
    if (all) p->unansweredPingRounds = kUnansweredPingRounds;
  }
  return out;
}

void pingUntilAnswered(const std::vector<PeerPtr>& peers) {
  for (const PeerPtr& p : peers) p->unansweredPingRounds = kUnansweredPingRounds;
}

}  // namespace tavrin::magicsock
