// The clock of the socket layer's timers and path validity: monotonic, so a step of the wall
// clock neither keeps a dead direct path alive nor expires a live one. Callers read it and
// pass the time in, which lets tests drive time.
#pragma once

#include <chrono>

namespace tavrin::magicsock {

using Clock = std::chrono::steady_clock;

}  // namespace tavrin::magicsock
