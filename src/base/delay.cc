/*
 * Randomises retry delays and runs sleeps that cancellation can cut short.
 */
#include "base/delay.h"

#include <mutex>
#include <random>

namespace tavrin {

std::chrono::nanoseconds withJitter(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return d;
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t span = d.count() / 2;
  int64_t extra = 0;
  if (span > 0) {
    std::lock_guard lock(mu);
    extra = std::uniform_int_distribution<int64_t>(0, span - 1)(rng);
  }
  // For d = 100ns: 75 plus [0, 50), so 75 to 124ns; d = 1 gives 0, as 3/4 rounds down and span is
  // 0.
  return std::chrono::nanoseconds(d.count() * 3 / 4 + extra);
}

bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

}  // namespace tavrin
