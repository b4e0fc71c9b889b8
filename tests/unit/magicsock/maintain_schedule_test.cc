/*
 * Tests the tick schedule that decides which peers get a disco ping, when STUN runs and how far
 * ahead the maintenance loop may sleep. Each check calls peersToPing, stunDueAt or nextBusyTick
 * with a fixed clock reading and peers built with a given age of direct-path confirmation.
 * pingAnswered and pingUntilAnswered stand in for pongs and network changes between ticks, so the
 * order of calls within a tick matters.
 */
#include "magicsock/maintain_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;

// A fixed reading one hour past the clock's epoch, so subtracting confirmation ages of up to 45 s
// still gives a valid time point.
const Clock::time_point now = Clock::time_point{} + 1h;

// Builds a peer whose direct path was confirmed confirmedAgo before now; nullopt leaves it with no
// best address and no confirmation at all.
PeerPtr Peer(std::string key, std::optional<Clock::duration> confirmedAgo) {
  auto p = std::make_shared<peerState>();
  p->nodeKey = std::move(key);
  if (confirmedAgo) {
    p->bestAddr = netip::AddrPort::Parse("192.0.2.1:41641").value();
    p->lastDirect = now - *confirmedAgo;
  }
  return p;
}

// "none" has no path and "stale" was confirmed exactly 45 s ago, so both go out every tick;
// "ageing" is 44.9 s old, still valid, and waits for the round. Rounds fall on multiples of 15,
// STUN only on multiples of 30 (30 and 60 but not 15 or 45).
TEST(MaintainSchedule, PeersWithoutAValidPathEveryTickAllEveryFifteenth) {
  const std::vector<PeerPtr> peers = {Peer("fresh", 1s), Peer("none", std::nullopt), Peer("stale", 45s),
                                      Peer("ageing", 44900ms)};
  struct Case {
    uint64_t tick;
    std::vector<std::string> pinged;
    bool stun;
  };
  // The expected lists keep the order of the peers vector, so the returned order is checked too.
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
    // Answering all pings after each tick keeps the every-tick retry of unanswered pings from
    // adding "fresh" at tick 16.
    for (const PeerPtr& p : peers) pingAnswered(*p);  // every peer answers here
  }
}

// A ping to a peer whose path is still valid goes out again every tick until the peer's pong
// comes back, and only for a bounded number of rounds when it never does.
TEST(MaintainSchedule, AnUnansweredPingIsRepeatedEveryTickUntilAPongBounded) {
  // answerAfter names the peers whose pong arrives after that tick's ping has gone out.
  struct Step {
    uint64_t tick;
    std::vector<std::string> pinged;
    std::vector<std::string> answerAfter;
  };
  struct Case {
    const char* name;
    bool networkChangeBeforeTick1;
    std::vector<Step> steps;
  };
  const std::vector<std::string> both = {"answers", "silent"};
  const std::vector<std::string> silent = {"silent"};
  // In the periodic round "silent" is pinged on ticks 15 through 25 and then not again until the
  // round at 30. After a network change it is pinged on ticks 1 through 10.
  const Case cases[] = {
      {"the periodic round",
       false,
       {{14, {}, {}},
        {15, both, {}},
        {16, both, {"answers"}},
        {17, silent, {}},
        {25, silent, {}},
        {26, {}, {}},
        {29, {}, {}},
        {30, both, {}}}},
      {"a network change",
       true,
       {{1, both, {"answers"}}, {2, silent, {}}, {10, silent, {}}, {11, {}, {}}, {14, {}, {}}, {15, both, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PeerPtr> peers = {Peer("answers", 1s), Peer("silent", 1s)};
    if (c.networkChangeBeforeTick1) pingUntilAnswered(peers);
    size_t step = 0;
    // peersToPing runs on every tick, not only the checked ones, so the schedule passes through
    // each tick as it would in service.
    for (uint64_t tick = 1; step < c.steps.size(); tick++) {
      std::vector<std::string> got;
      for (const PeerPtr& p : peersToPing(peers, tick, now)) got.push_back(p->nodeKey);
      if (tick != c.steps[step].tick) continue;
      EXPECT_EQ(got, c.steps[step].pinged) << "tick " << tick;
      // Pongs are applied after the tick's check, like a reply arriving before the next tick.
      for (const PeerPtr& p : peers) {
        if (std::ranges::find(c.steps[step].answerAfter, p->nodeKey) != c.steps[step].answerAfter.end())
          pingAnswered(*p);
      }
      step++;
    }
  }
}

// A node whose paths all stand sleeps from round to round; anything pinged every tick, or a
// path running out before the next round, brings the next wake forward.
TEST(MaintainSchedule, SleepsThroughTicksWithNothingToDo) {
  struct Case {
    const char* name;
    std::vector<PeerPtr> peers;
    uint64_t tick;
    uint64_t next;
  };
  auto unanswered = [] {
    PeerPtr p = Peer("unanswered", 1s);
    // A nonzero count of unanswered rounds marks a ping still waiting for its pong.
    p->unansweredPingRounds = 3;
    return p;
  };
  // Ticks stand for seconds here. "old" was confirmed 40 s ago at tick 3, so it runs out 5 s later
  // and the wake moves from 15 to 8. At 44.9 s it runs out within the current tick, so the next
  // tick, 4, is busy.
  const Case cases[] = {
      {"no peers", {}, 1, 15},
      {"every path fresh", {Peer("a", 1s), Peer("b", 10s)}, 1, 15},
      {"from a round to the next", {Peer("a", 1s)}, 15, 30},
      {"just before a round", {Peer("a", 1s)}, 29, 30},
      {"a peer without a path", {Peer("a", 1s), Peer("none", std::nullopt)}, 3, 4},
      {"a stale path", {Peer("stale", 45s)}, 3, 4},
      {"a ping not yet answered", {Peer("a", 1s), unanswered()}, 16, 17},
      {"a path running out before the round", {Peer("a", 1s), Peer("old", 40s)}, 3, 8},
      {"a path running out within the tick", {Peer("old", 44900ms)}, 3, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextBusyTick(c.peers, c.tick, now), c.next) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::magicsock
