/*
 * Drives RunConnectionLoop against FakeHost, which replaces the network, clock and logging. Each
 * Connect takes the next scripted attempt, WaitLost advances the clock by the session length, and
 * Sleep records the wait and advances the clock by it. An empty script makes Connect fail and mark
 * the host closed, so the next Sleep returns false and the loop ends. The tests then compare the
 * recorded sleeps and log lines with the backoff rules.
 */
#include "relay/reconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "relay/errors.h"

namespace tavrin::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A client on a fake clock: each attempt's outcome is scripted; a success is followed by a
// session of the scripted length; sleeping advances the clock. The script's end stops the loop.
class FakeHost : public ReconnectHost {
 public:
  struct Attempt {
    Error err;                  // null: connected
    nanoseconds session = 0s;   // how long a successful connection lasts
    bool networkChange = false;  // ends the session, or comes during the sleep after a failure
  };
  std::deque<Attempt> script;
  std::vector<nanoseconds> sleeps;
  std::vector<std::string> lines;
  std::optional<WallTime> expiry;
  int recoveries = 0;

  Status Connect(const Context&) override {
    // Each attempt costs 1 ms of fake time, so successive attempts are that far apart.
    now_ += 1ms;
    if (script.empty()) {
      closed_ = true;
      return Fail("script over");
    }
    current_ = script.front();
    script.pop_front();
    if (current_.err) return Fail(current_.err);
    return {};
  }
  bool WaitLost(const Context&) override {
    now_ += current_.session;
    // A network change that ends the session reaches the loop through TakeFreshStart.
    fresh_ = current_.networkChange;
    return true;
  }
  bool Sleep(const Context&, nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
    // The flag comes from the attempt that last ran, so networkChange on a failed attempt stands
    // for a change during the wait after it.
    fresh_ = current_.networkChange;
    return !closed_;
  }
  // exchange makes the fresh-start signal one-shot: reading it clears it.
  bool TakeFreshStart() override { return std::exchange(fresh_, false); }
  // There is no randomness, so each recorded sleep equals the computed backoff exactly.
  nanoseconds Jitter(nanoseconds d) override { return d; }
  SteadyTime Now() override { return now_; }
  WallTime WallNow() override { return WallTime(std::chrono::seconds(1'800'000'000)); }
  bool Closed() override { return closed_; }
  std::optional<WallTime> TokenExpiry() override { return expiry; }
  void Recovered() override { ++recoveries; }
  void Log(const std::string& line) override { lines.push_back(line); }

 private:
  SteadyTime now_{};
  Attempt current_;
  bool closed_ = false;
  bool fresh_ = false;
};

const Error kRefused = HandshakeFailed(Error(std::string("EOF")));
const Error kUnreachable = Error(std::string("dial tcp relay:1: Connection refused"));

void RunLoop(FakeHost& host) { RunConnectionLoop(Context::Background(), host, "relay:1", Backoff{}); }

TEST(ConnectionLoop, BackoffDoublesToThirtySeconds) {
  FakeHost host;
  for (int i = 0; i < 8; ++i) host.script.push_back({kUnreachable});
  RunLoop(host);
  // Eight scripted failures plus the script-over failure give nine sleeps. Doubling from 1 s
  // reaches 16 s, and the next doubling, 32 s, is capped at 30 s.
  std::vector<nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  EXPECT_EQ(host.sleeps, want);  // the last one follows the script's end
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines[0], "relay:1 unreachable: dial tcp relay:1: Connection refused (retrying)");
}

TEST(ConnectionLoop, ShortSessionsKeepTheBackoffGrowingAStableOneResetsIt) {
  FakeHost host;
  host.script = {{Error(), 10s}, {Error(), 10s}, {Error(), 40s}, {kUnreachable}};
  RunLoop(host);
  // 10 s sessions are retried after 1 s, then 2 s; after the 40 s session it starts over at once
  // and the next failure waits 1 s again.
  std::vector<nanoseconds> want = {1s, 2s, 1s, 2s};
  EXPECT_EQ(host.sleeps, want);
  EXPECT_EQ(host.lines[0], "connected to relay:1");
  EXPECT_EQ(host.lines[1], "session to relay:1 lost after 10s; reconnecting");
  // The 1 s down is the wait after the lost 10 s session. No attempt failed in between.
  EXPECT_EQ(host.lines[2], "connected to relay:1 after 1s down (0 failed attempts)");
}

TEST(ConnectionLoop, ANetworkChangeStartsTheBackoffOver) {
  FakeHost host;
  host.script = {{kUnreachable},          {kUnreachable}, {kUnreachable}, {Error(), 5s, true},
                 {kUnreachable},          {kUnreachable, 0s, true},       {kUnreachable}};
  RunLoop(host);
  // The short session the network change ended is retried at once, not after 8 s; a change
  // during a wait makes the next wait 1 s again.
  std::vector<nanoseconds> want = {1s, 2s, 4s, 1s, 2s, 1s, 2s};
  EXPECT_EQ(host.sleeps, want);
}

TEST(ConnectionLoop, AFailureStreakIsLoggedOnceAndCountedOnRecovery) {
  FakeHost host;
  host.script = {{Error(), 5s}, {kUnreachable}, {kUnreachable}, {kUnreachable}, {Error(), 50s}};
  RunLoop(host);
  std::vector<std::string> want = {
      "connected to relay:1",
      "session to relay:1 lost after 5s; reconnecting",
      "relay:1 unreachable: dial tcp relay:1: Connection refused (retrying)",
      "connected to relay:1 after 15s down (3 failed attempts)",
      "session to relay:1 lost after 50s; reconnecting",
      "relay:1 unreachable: script over (retrying)",
  };
  EXPECT_EQ(host.lines, want);
  EXPECT_EQ(host.recoveries, 1);
}

TEST(ConnectionLoop, EveryRefusalWithAnExpiredTokenIsExplained) {
  struct Case {
    const char* name;
    std::optional<ReconnectHost::WallTime> expiry;
    Error err;
    int explanations;
  };
  const auto past = ReconnectHost::WallTime(std::chrono::seconds(1'700'000'000));
  const auto future = ReconnectHost::WallTime(std::chrono::seconds(1'900'000'000));
  const Case cases[] = {
      {"expired, refused", past, kRefused, 3},
      {"expired, unreachable", past, kUnreachable, 0},
      {"valid, refused", future, kRefused, 0},
      {"no expiry, refused", std::nullopt, kRefused, 0},
  };
  const std::string explanation =
      "handshake refused and the membership token expired at 2023-11-14T22:13:20Z: the control plane has not issued a "
      "fresh one, so reconnects will keep failing until it does";
  for (const auto& c : cases) {
    FakeHost host;
    host.expiry = c.expiry;
    host.script = {{c.err}, {c.err}, {c.err}};
    RunLoop(host);
    EXPECT_EQ(std::ranges::count(host.lines, explanation), c.explanations) << c.name;
    int refusedLines = std::ranges::count_if(host.lines, [](const std::string& l) {
      return l == "relay:1 refused the session: relay: handshake failed: EOF (retrying)";
    });
    EXPECT_EQ(refusedLines, c.err == kRefused ? 1 : 0) << c.name;
  }
}

TEST(ConnectionLoop, StopsWhenCancelled) {
  FakeHost host;
  // The context is cancelled before the loop starts, so it neither connects nor logs, and the
  // script stays untouched.
  host.script = {{kUnreachable}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  RunConnectionLoop(ctx, host, "relay:1", Backoff{});
  EXPECT_TRUE(host.lines.empty());
  EXPECT_EQ(host.script.size(), 1u);
}

TEST(Jitter, FallsInTheUpperHalf) {
  // Zero and negative durations both give zero.
  EXPECT_EQ(jitter(0s), 0s);
  EXPECT_EQ(jitter(-1s), 0s);
  bool low = false, high = false;
  // Over 2000 draws every value must lie in [4 s, 8 s], with some below 5 s and some above 7 s, so
  // draws cover both ends of the upper half.
  for (int i = 0; i < 2000; ++i) {
    nanoseconds j = jitter(8s);
    ASSERT_GE(j, 4s);
    ASSERT_LE(j, 8s);
    low |= j < 5s;
    high |= j > 7s;
  }
  EXPECT_TRUE(low && high);
}

}  // namespace
}  // namespace tavrin::relay
