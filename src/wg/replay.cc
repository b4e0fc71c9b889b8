#include "wg/replay.h"

namespace tavrin::wg {

// A ring of bit blocks: the block holding the newest counter moves forward and the blocks
// it passes are cleared, so old bits never alias new counters.
bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t next = counter + 1;
  if (next > last_) {
    uint64_t oldBlock = last_ == 0 ? 0 : (last_ - 1) / 64;
    uint64_t newBlock = counter / 64;
    if (last_ == 0) {
      bits_.fill(0);
    } else {
      uint64_t steps = newBlock - oldBlock;
      if (steps >= kBlocks) {
        bits_.fill(0);
      } else {
        for (uint64_t i = 1; i <= steps; i++) bits_[(oldBlock + i) % kBlocks] = 0;
      }
    }
    last_ = next;
  } else if (last_ - next >= kWindowSize) {
    return false;  // too old
  }
  uint64_t& block = bits_[(counter / 64) % kBlocks];
  uint64_t bit = uint64_t{1} << (counter % 64);
  if (block & bit) return false;
  block |= bit;
  return true;
}

void ReplayWindow::Reset() {
  bits_.fill(0);
  last_ = 0;
}

}  // namespace tavrin::wg
