/*
 * Checks that ReplayWindow.Accept takes each counter at most once and refuses counters that are at
 * or past the given limit or too far behind the highest one. Table-driven sequences cover these
 * cases, and a long interleaved run crosses many ring blocks.
 */
#include <gtest/gtest.h>

#include "wg/messages.h"
#include "wg/replay.h"

namespace tavrin::wg {
namespace {

// A counter W or more below the highest accepted one is outside the window: after W, counter 1 is
// taken but 0 is not.
constexpr uint64_t W = ReplayWindow::kWindowSize;

struct Step {
  uint64_t counter;
  bool accepted;
};

TEST(ReplayWindow, Sequences) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, then repeats", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}, {2, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {0, true}, {3, false}, {6, true}}},
      {"oldest still inside", {{W, true}, {1, true}, {0, false}}},
      {"a jump forgets what fell out", {{0, true}, {W + 10, true}, {10, false}, {11, true}, {11, false}}},
      {"a jump past the whole ring", {{3, true}, {10 * W, true}, {3, false}, {10 * W - 1, true}, {10 * W, false}}},
      // Bits of a block the window moved past must not answer for new counters.
      {"ring blocks are cleared when reused", {{64, true}, {8192 + 64, true}, {8192 + 64 + 1, true}, {8192 + 63, true}}},
      {"limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~uint64_t{0}, false}}},
  };
  for (const auto& c : cases) {
    // A fresh window per case, so no case sees another's counters.
    ReplayWindow w;
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(w.Accept(c.steps[i].counter, kRejectAfterMessages), c.steps[i].accepted)
          << c.name << ", step " << i << " counter " << c.steps[i].counter;
    }
  }
}

TEST(ReplayWindow, EveryCounterOnceAcrossManyBlocks) {
  ReplayWindow w;
  // Two interleaved streams a little apart, as packets from two cores arrive.
  for (uint64_t i = 0; i < 20000; i++) {
    // The even stream stays ahead, so each odd counter arrives below the highest accepted one.
    ASSERT_TRUE(w.Accept(2 * i + 200, kRejectAfterMessages)) << i;
    ASSERT_TRUE(w.Accept(2 * i + 1, kRejectAfterMessages)) << i;
    ASSERT_FALSE(w.Accept(2 * i + 1, kRejectAfterMessages)) << i;
  }
  // Reset forgets all counters, so 1, taken at i = 0, is accepted again.
  w.Reset();
  EXPECT_TRUE(w.Accept(1, kRejectAfterMessages));
}

}  // namespace
}  // namespace tavrin::wg
