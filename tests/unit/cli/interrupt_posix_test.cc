#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "cli/interrupt.h"
#include "support/thread_census.h"

namespace tavrin::cli {
namespace {

bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// A process that was told to stop must finish its teardown and exit on its normal path,
// whatever signals follow the first.
TEST(InterruptCanceller, EitherSignalCancelsAndLaterOnesChangeNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      InterruptCanceller watch(cancel);
      EXPECT_FALSE(ctx.Done());
      ASSERT_EQ(kill(getpid(), sig), 0);
      EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5))) << sig;
      // A second one during the teardown.
      ASSERT_EQ(kill(getpid(), sig), 0);
    }
    EXPECT_FALSE(Blocked(sig)) << sig;
    // And one between the end of the teardown and the exit.
    ASSERT_EQ(kill(getpid(), sig), 0);
    std::signal(sig, SIG_DFL);
  }
}

// An idle daemon's watcher sleeps until a signal or its end, never waking to look.
TEST(InterruptCanceller, WatcherSleepsWhileNothingHappens) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  InterruptCanceller watch(cancel);
  std::optional<long> before;
  for (int i = 0; i < 100 && !before; ++i) {
    before = tavrin::testing::ContextSwitches("signals");
    if (!before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(before) << "no thread named signals";
  // Once asleep it stays asleep; let it get there first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  before = tavrin::testing::ContextSwitches("signals");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(*tavrin::testing::ContextSwitches("signals") - *before, 1);
}

TEST(InterruptCanceller, EndsQuietlyWithoutASignal) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  { InterruptCanceller watch(cancel); }
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
}  // namespace tavrin::cli
