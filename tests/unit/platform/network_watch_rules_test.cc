/*
 * Tests the parts of the network watcher that need no sockets or threads, using explicit inputs
 * and timestamps so every expected output is exact. HostView turns NetEvents into change texts,
 * and ChangeCoalescer folds bursts of texts into one report on a clock the test supplies.
 * SleepDetector compares consecutive clock readings. HostView and SleepDetector run as
 * parameterised suites, and each case's name field becomes its test name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/network_watch.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using Kind = NetEvent::Kind;
using ::testing::ElementsAreArray;

// One HostView scenario: the events to feed to Apply in order, and the exact list of results
// expected.
struct ViewCase {
  const char* name;
  std::vector<NetEvent> events;
  std::vector<std::string> changes;  // every text Apply returned, in order
};

class HostViewCases : public ::testing::TestWithParam<ViewCase> {};

// Each case uses a fresh HostView that ignores "tav0". Apply returns nullopt for an event that
// leaves the view unchanged, so only real changes are collected.
TEST_P(HostViewCases, ReportsOnlyWhatChangesTheView) {
  HostView view("tav0");
  std::vector<std::string> seen;
  for (const auto& e : GetParam().events) {
    if (auto text = view.Apply(e)) seen.push_back(*text);
  }
  EXPECT_THAT(seen, ElementsAreArray(GetParam().changes));
}

// A repeated add, a duplicate remove and a repeated link state each yield nothing, and so does
// every event on tav0. LinkRemoved forgets that link's addresses, so a later remove of one is
// silent and adding it back is reported again.
INSTANTIATE_TEST_SUITE_P(
    Events, HostViewCases,
    ::testing::Values(ViewCase{"AddressRefreshIsNoChange",
                               {{Kind::AddrAdded, "eth0", "10.0.0.2"}, {Kind::AddrAdded, "eth0", "10.0.0.2"}},
                               {"address 10.0.0.2 added on eth0"}},
                      ViewCase{"AddressMoves",
                               {{Kind::AddrAdded, "eth0", "10.0.0.2"},
                                {Kind::AddrAdded, "eth0", "10.0.0.3"},
                                {Kind::AddrRemoved, "eth0", "10.0.0.2"},
                                {Kind::AddrRemoved, "eth0", "10.0.0.2"}},
                               {"address 10.0.0.2 added on eth0", "address 10.0.0.3 added on eth0",
                                "address 10.0.0.2 removed from eth0"}},
                      ViewCase{"OwnTunnelIsIgnored",
                               {{Kind::LinkUp, "tav0", ""},
                                {Kind::AddrAdded, "tav0", "100.64.0.1"},
                                {Kind::DefaultRouteAdded, "tav0", ""}},
                               {}},
                      ViewCase{"LinkFlapsButNotRepeats",
                               {{Kind::LinkUp, "eth0", ""},
                                {Kind::LinkUp, "eth0", ""},
                                {Kind::LinkDown, "eth0", ""},
                                {Kind::LinkUp, "eth0", ""}},
                               {"link eth0 up", "link eth0 down", "link eth0 up"}},
                      ViewCase{
                          "DefaultRouteReplaced",
                          {{Kind::DefaultRouteAdded, "eth0", "10.0.0.1"},
                           {Kind::DefaultRouteAdded, "eth0", "10.0.0.1"},
                           {Kind::DefaultRouteRemoved, "eth0", "10.0.0.1"},
                           {Kind::DefaultRouteAdded, "wlan0", "192.168.1.1"}},
                          {"default route via 10.0.0.1 added on eth0", "default route via 10.0.0.1 removed from eth0",
                           "default route via 192.168.1.1 added on wlan0"}},
                      // A removed link takes its addresses along; adding them back is a change again.
                      ViewCase{"RemovedLinkForgetsItsAddresses",
                               {{Kind::LinkUp, "usb0", ""},
                                {Kind::AddrAdded, "usb0", "10.1.0.5"},
                                {Kind::LinkRemoved, "usb0", ""},
                                {Kind::AddrRemoved, "usb0", "10.1.0.5"},
                                {Kind::AddrAdded, "usb0", "10.1.0.5"}},
                               {"link usb0 up", "address 10.1.0.5 added on usb0", "link usb0 removed",
                                "address 10.1.0.5 added on usb0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The coalescer is built with 300 ms and 2000 ms. All times are offsets from one fixed t0, so the
// expected Due values can be compared exactly.
class Coalescer : public ::testing::Test {
 protected:
  ChangeCoalescer::Clock::time_point at(std::chrono::milliseconds ms) const { return t0_ + ms; }
  ChangeCoalescer c_{300ms, 2000ms};

 private:
  ChangeCoalescer::Clock::time_point t0_ = ChangeCoalescer::Clock::now();
};

// Adds come at 0, 100 and 200 ms, so Due is the last add plus 300, which is 500 ms. At 499 ms Take
// gives nothing. At 500 ms it joins the two distinct texts in first-seen order, without repeating
// the duplicate. Afterwards the coalescer is empty.
TEST_F(Coalescer, BurstBecomesOneReportAfterQuiet) {
  EXPECT_EQ(c_.Due(), std::nullopt);
  c_.Add("address 10.0.0.3 added on eth0", at(0ms));
  c_.Add("address 10.0.0.2 removed from eth0", at(100ms));
  c_.Add("address 10.0.0.3 added on eth0", at(200ms));
  EXPECT_EQ(c_.Due(), at(500ms));
  EXPECT_EQ(c_.Take(at(499ms)), std::nullopt);
  EXPECT_EQ(c_.Take(at(500ms)), "address 10.0.0.3 added on eth0, address 10.0.0.2 removed from eth0");
  EXPECT_EQ(c_.Take(at(900ms)), std::nullopt);
  EXPECT_EQ(c_.Due(), std::nullopt);
}

// Adds every 100 ms from 0 to 2000 never leave a 300 ms gap. Due is therefore capped at the first
// add plus 2000, which is 2000 ms. Each of the alternating texts appears once, "up" first because
// 0 % 200 is 0.
TEST_F(Coalescer, EndlessBurstIsCutAtTheLongestWindow) {
  for (int ms = 0; ms <= 2000; ms += 100)
    c_.Add(ms % 200 ? "link eth0 down" : "link eth0 up", at(std::chrono::milliseconds(ms)));
  EXPECT_EQ(c_.Due(), at(2000ms));
  EXPECT_EQ(c_.Take(at(2000ms)), "link eth0 up, link eth0 down");
}

// Five distinct texts are added at 0 ms. Take at 300 ms lists the first three, joined with ", ",
// and counts the remaining two as "and 2 more".
TEST_F(Coalescer, LongBurstTextIsShortened) {
  for (int i = 0; i < 5; ++i) c_.Add("address 10.0.0." + std::to_string(i) + " added on eth0", at(0ms));
  EXPECT_EQ(
      c_.Take(at(300ms)),
      "address 10.0.0.0 added on eth0, address 10.0.0.1 added on eth0, address 10.0.0.2 added on eth0 and 2 more");
}

// A Take ends the burst, so the next add starts a new one: its report is due at 5000 + 300 = 5300
// ms.
TEST_F(Coalescer, SeparateBurstsAreSeparateReports) {
  c_.Add("link eth0 down", at(0ms));
  EXPECT_EQ(c_.Take(at(300ms)), "link eth0 down");
  c_.Add("link eth0 up", at(5000ms));
  EXPECT_EQ(c_.Take(at(5299ms)), std::nullopt);
  EXPECT_EQ(c_.Take(at(5300ms)), "link eth0 up");
}

// The expected change after the reading {100s, 200s}, or nullopt when none should be reported.
struct ClockCase {
  const char* name;
  ClockReading next;  // the reading one tick after {100s, 200s}
  std::optional<std::string> change;
};

class ClockJumps : public ::testing::TestWithParam<ClockCase> {};

// The first reading has nothing to compare with, so it never reports.
TEST_P(ClockJumps, JumpBeyondTheLimitIsAChange) {
  SleepDetector d(1s, 5s);
  EXPECT_EQ(d.Observe({100s, 200s}), std::nullopt);
  EXPECT_EQ(d.Observe(GetParam().next), GetParam().change);
}

// Suspend: the second value moves 63 s against the first's 1 s, and 1m2s is their 62 s difference.
// FrozenProcess: both move 61 s where a tick is 1 s, and 1m0s is the 60 s excess. A late tick and
// a short suspend each stay within 4 s and report nothing.
INSTANTIATE_TEST_SUITE_P(Readings, ClockJumps,
                         ::testing::Values(ClockCase{"OrdinaryTick", {101s, 201s}, std::nullopt},
                                           ClockCase{"LateTickUnderLoad", {105s, 205s}, std::nullopt},
                                           ClockCase{"ShortSuspend", {101s, 205s}, std::nullopt},
                                           ClockCase{"Suspend", {101s, 263s}, "host slept for 1m2s"},
                                           ClockCase{"FrozenProcess", {161s, 261s}, "process was frozen for 1m0s"}),
                         [](const auto& info) { return std::string(info.param.name); });

// {102s, 262s} is only 1 s past {101s, 261s}, so no second report is made: each reading is
// compared with the one before it, not with the first.
TEST(SleepDetector, ComparesWithTheLatestReadingOnly) {
  SleepDetector d(1s, 5s);
  d.Observe({100s, 200s});
  EXPECT_EQ(d.Observe({101s, 261s}), "host slept for 1m0s");
  EXPECT_EQ(d.Observe({102s, 262s}), std::nullopt);
}

}  // namespace
}  // namespace tavrin::platform
