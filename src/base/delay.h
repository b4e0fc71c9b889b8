// Delay helpers shared by the retry and polling loops.
#pragma once

#include <chrono>

#include "base/context.h"

namespace tavrin {

// d*3/4 plus a uniform random amount in [0, d/2); d <= 0 is returned unchanged.
std::chrono::nanoseconds withJitter(std::chrono::nanoseconds d);

// Sleeps d unless ctx is cancelled first; true when the full delay passed.
bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace tavrin
