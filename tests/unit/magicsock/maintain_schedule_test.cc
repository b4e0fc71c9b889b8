#include "magicsock/maintain_schedule.h"

#include <gtest/gtest.h>

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;

const Clock::time_point now = Clock::time_point{} + 1h;

PeerPtr Peer(std::string key, std::optional<Clock::duration> confirmedAgo) {
  auto p = std::make_shared<peerState>();
  p->nodeKey = std::move(key);
  if (confirmedAgo) {
    p->bestAddr = netip::AddrPort::Parse("192.0.2.1:41641").value();
    p->lastDirect = now - *confirmedAgo;
  }
  return p;
}

TEST(MaintainSchedule, PeersWithoutAValidPathEveryTickAllEveryFifteenth) {
  const std::vector<PeerPtr> peers = {Peer("fresh", 1s), Peer("none", std::nullopt), Peer("stale", 45s),
                                      Peer("ageing", 44900ms)};
  struct Case {
    uint64_t tick;
    std::vector<std::string> pinged;
    bool stun;
  };
  const Case cases[] = {
      {1, {"none", "stale"}, false},  {2, {"none", "stale"}, false},
      {14, {"none", "stale"}, false}, {15, {"fresh", "none", "stale", "ageing"}, false},
      {16, {"none", "stale"}, false}, {29, {"none", "stale"}, false},
      {30, {"fresh", "none", "stale", "ageing"}, true}, {45, {"fresh", "none", "stale", "ageing"}, false},
      {60, {"fresh", "none", "stale", "ageing"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PeerPtr& p : peersToPing(peers, c.tick, now)) got.push_back(p->nodeKey);
    EXPECT_EQ(got, c.pinged) << "tick " << c.tick;
    EXPECT_EQ(stunDueAt(c.tick), c.stun) << "tick " << c.tick;
  }
}

}  // namespace
}  // namespace tavrin::magicsock
