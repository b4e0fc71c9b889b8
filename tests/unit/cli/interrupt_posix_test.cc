#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "cli/interrupt.h"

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

TEST(InterruptCanceller, EndsQuietlyWithoutASignal) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  { InterruptCanceller watch(cancel); }
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
}  // namespace tavrin::cli
