#include "magicsock/maintain_schedule.h"

namespace tavrin::magicsock {

std::vector<PeerPtr> peersToPing(const std::vector<PeerPtr>& peers, uint64_t tick, Clock::time_point now) {
  std::vector<PeerPtr> out;
  bool all = tick % kPingAllEveryTicks == 0;
  for (const PeerPtr& p : peers) {
    if (all || !directPathValidAt(p.get(), now)) out.push_back(p);
  }
  return out;
}

}  // namespace tavrin::magicsock
