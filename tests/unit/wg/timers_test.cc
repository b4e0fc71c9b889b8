// The timer rules under a fake clock: which actions come due, and when.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "wg/timers.h"

namespace tavrin::wg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point T0{seconds(1000)};
constexpr Duration kJitter = milliseconds(100);

PeerTimers Make() { return PeerTimers(TimerConfig{}, [] { return kJitter; }); }

// The actions due at each moment from T0 on (nothing in between).
std::vector<std::pair<Duration, unsigned>> Due(PeerTimers& t, Duration until, Duration step = milliseconds(50)) {
  std::vector<std::pair<Duration, unsigned>> out;
  for (Duration d{0}; d <= until; d += step) {
    if (unsigned a = t.Expire(T0 + d)) out.emplace_back(d, a);
  }
  return out;
}

TEST(PeerTimers, PassiveKeepaliveAfterReceivedDataUnlessWeSent) {
  auto t = Make();
  t.DataReceived(T0);
  t.DataReceived(T0 + seconds(1));  // a second packet asks for another keepalive later
  auto got = Due(t, seconds(25));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(Duration(seconds(10)), unsigned{kActionSendKeepalive}));
  EXPECT_EQ(got[1], std::make_pair(Duration(seconds(20)), unsigned{kActionSendKeepalive}));

  auto quiet = Make();
  quiet.DataReceived(T0);
  quiet.AnyAuthenticatedPacketSent(T0 + seconds(2));
  EXPECT_TRUE(Due(quiet, seconds(30)).empty());
}

TEST(PeerTimers, SentDataWithoutAnswerStartsNewHandshake) {
  auto t = Make();
  t.DataSent(T0);
  t.DataSent(T0 + seconds(3));  // does not push the deadline
  auto got = Due(t, seconds(20));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, seconds(15) + kJitter);
  EXPECT_EQ(got[0].second, unsigned{kActionNewHandshake});

  auto answered = Make();
  answered.DataSent(T0);
  answered.AnyAuthenticatedPacketReceived(T0 + seconds(1));
  EXPECT_TRUE(Due(answered, seconds(20)).empty());
}

TEST(PeerTimers, RetransmitsUntilGivingUpAfterTheAttemptTime) {
  auto t = Make();
  t.HandshakeInitiated(T0, false);
  int retries = 0;
  Clock::time_point gaveUp{};
  for (Duration d{0}; d <= seconds(120); d += milliseconds(10)) {
    unsigned a = t.Expire(T0 + d);
    if (a & kActionRetransmitHandshake) {
      retries++;
      t.HandshakeInitiated(T0 + d, true);  // the device sends the retry
    }
    if (a & kActionGiveUpHandshake) {
      gaveUp = T0 + d;
      break;
    }
  }
  EXPECT_EQ(retries, 18);  // 90 s of attempts, 5 s apart
  EXPECT_EQ(gaveUp, T0 + 19 * (seconds(5) + kJitter));
  // Giving up arms key zeroing three reject times later.
  ASSERT_TRUE(t.NextDeadline());
  EXPECT_EQ(*t.NextDeadline(), gaveUp + seconds(540));
}

TEST(PeerTimers, CompletedHandshakeStopsRetriesAndArmsKeyZeroing) {
  auto t = Make();
  t.HandshakeInitiated(T0, false);
  t.HandshakeComplete(T0 + seconds(1));
  t.SessionDerived(T0 + seconds(1));
  auto got = Due(t, seconds(542), seconds(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(Duration(seconds(541)), unsigned{kActionZeroKeys}));
}

TEST(PeerTimers, PersistentKeepaliveFollowsLastTraversal) {
  auto t = Make();
  t.SetPersistentKeepalive(seconds(25));
  t.AnyAuthenticatedPacketTraversal(T0);
  t.AnyAuthenticatedPacketTraversal(T0 + seconds(10));
  auto got = Due(t, seconds(40), seconds(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(Duration(seconds(35)), unsigned{kActionPersistentKeepalive}));

  t.SetPersistentKeepalive(Duration(0));
  t.AnyAuthenticatedPacketTraversal(T0);
  EXPECT_TRUE(Due(t, seconds(60), seconds(1)).empty());
}

TEST(PeerTimers, StopDisarmsEverything) {
  auto t = Make();
  t.SetPersistentKeepalive(seconds(1));
  t.DataReceived(T0);
  t.DataSent(T0);
  t.HandshakeInitiated(T0, false);
  t.SessionDerived(T0);
  t.AnyAuthenticatedPacketTraversal(T0);
  t.Stop();
  EXPECT_FALSE(t.NextDeadline());
  EXPECT_TRUE(Due(t, seconds(600), seconds(1)).empty());
}

// The task serving the timers sleeps until the moment published: every event that arms a
// deadline before that moment must wake it, or the deadline passes unserved.
TEST(TimerWake, EveryArmingEventBeforeTheMomentWakesTheSleeper) {
  struct Case {
    const char* event;
    std::function<void(PeerTimers&)> arm;
    Duration deadline;
  };
  const std::vector<Case> cases = {
      {"data sent", [](PeerTimers& t) { t.DataSent(T0); }, seconds(15) + kJitter},
      {"data received", [](PeerTimers& t) { t.DataReceived(T0); }, seconds(10)},
      {"initiation", [](PeerTimers& t) { t.HandshakeInitiated(T0, false); }, seconds(5) + kJitter},
      {"session", [](PeerTimers& t) { t.SessionDerived(T0); }, seconds(540)},
      {"traversal with persistent keepalive",
       [](PeerTimers& t) {
         t.SetPersistentKeepalive(seconds(3));
         t.AnyAuthenticatedPacketTraversal(T0);
       },
       seconds(3)},
  };
  for (const Case& c : cases) {
    int wakes = 0;
    TimerWake wake([&] { wakes++; });
    PeerTimers t(TimerConfig{}, [] { return kJitter; }, &wake);
    wake.Looking();
    wake.Planned(T0 + seconds(600));
    c.arm(t);
    EXPECT_EQ(wakes, 1) << c.event;
    EXPECT_EQ(wake.when(), T0 + c.deadline) << c.event;
    // The same deadline armed again is no earlier: the sleeper is not disturbed.
    c.arm(t);
    EXPECT_EQ(wakes, 1) << c.event;
  }
}

TEST(TimerWake, ArmingDuringALookIsKeptWhateverTheLookFound) {
  int wakes = 0;
  TimerWake wake([&] { wakes++; });
  EXPECT_FALSE(wake.when()) << "nothing armed: sleep until woken";
  wake.Planned(T0 + seconds(9));
  wake.Looking();
  EXPECT_FALSE(wake.when());
  // Another thread arms a peer the look has passed already.
  wake.Armed(T0 + seconds(4));
  wake.Planned(T0 + seconds(7));
  EXPECT_EQ(wake.when(), T0 + seconds(4));
  EXPECT_EQ(wakes, 1);
  wake.Looking();
  wake.Planned(std::nullopt);
  EXPECT_FALSE(wake.when());
}

TEST(TimerConfig, ScaledKeepsTheProportions) {
  auto c = TimerConfig::ScaledTo(seconds(3));
  EXPECT_EQ(c.rekeyAfterTime, seconds(3));
  EXPECT_EQ(c.rejectAfterTime, milliseconds(4500));
  EXPECT_EQ(c.rekeyTimeout, milliseconds(125));
  EXPECT_EQ(c.keepaliveTimeout, milliseconds(250));
}

}  // namespace
}  // namespace tavrin::wg
