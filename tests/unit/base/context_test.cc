/*
 * Tests Context cancellation trees, deadlines and cancel callbacks, plus the withJitter and
 * sleepCtx helpers. Cancelling reaches a context and all its descendants but never its parent or
 * siblings. A child's deadline is the earlier of its own and its parent's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/delay.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesTheWholeBranchOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [a1, cancel_a1] = WithCancel(a);
  auto [b, cancel_b] = WithCancel(root);
  std::atomic<int> fired{0};
  a1.OnCancel([&] { ++fired; });
  // Cancelling a middle node marks a and a1 done but leaves the sibling b and the root running.
  cancel_a();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(a1.Done());
  EXPECT_TRUE(Is(a1.Err(), ErrCanceled));
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(fired.load(), 1);
  cancel_a();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  cancel_root();
  EXPECT_TRUE(b.Done());
  // A child of a cancelled context starts cancelled and runs callbacks at once.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Done());
  bool ran = false;
  // On a context that is already done, OnCancel runs the callback at once and returns 0 rather
  // than an id to remove.
  EXPECT_EQ(late.OnCancel([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, DeadlineCancelsByItselfAndInherits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  ASSERT_TRUE(child.Deadline());
  // The child asked for 10s, but the parent's 30ms comes first, so both share that deadline.
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());  // the earlier deadline wins
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  // A negative timeout is already past, so the context is done on creation.
  auto [past, cancel_past] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, RemovedCallbackDoesNotRunAndWaitWakes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  auto id = ctx.OnCancel([&] { ran = true; });
  ctx.RemoveCallback(id);
  // The cancel comes from another thread after 20ms, so Wait must block and then be woken.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context::Background().Done());
  // Background is never cancelled, so WaitFor runs out its time and returns false.
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Delay, JitterStaysInRange) {
  EXPECT_EQ(withJitter(0s), 0s);
  EXPECT_EQ(withJitter(-3s), -3s);
  for (int i = 0; i < 1000; ++i) {
    auto d = withJitter(30s);
    // The jitter is 30s plus or minus 25%: at least 22.5s and below 37.5s. Zero and negative
    // delays pass through unchanged.
    EXPECT_GE(d, 22500ms);
    EXPECT_LT(d, 37500ms);
  }
}

TEST(Delay, SleepCtxTellsWhichHappened) {
  EXPECT_TRUE(sleepCtx(Context::Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // sleepCtx returns false when the context ends first; the 10s bound shows it returned early
  // instead of sleeping the full 30s.
  EXPECT_FALSE(sleepCtx(ctx, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

}  // namespace
}  // namespace tavrin
