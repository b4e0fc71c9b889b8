// The sliding window that rejects replayed or too old transport counters.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin::wg {

class ReplayWindow {
 public:
  // Counters this far behind the newest one are still accepted once.
  static constexpr uint64_t kWindowSize = 8192 - 64;

  // Accepts a counter (and records it) when it is below `limit`, not seen before and not
  // older than the window allows. Call only after the packet authenticated.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  static constexpr uint64_t kBlocks = 8192 / 64;
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t last_ = 0;  // the highest counter accepted, plus one (0 = none yet)
};

}  // namespace tavrin::wg
