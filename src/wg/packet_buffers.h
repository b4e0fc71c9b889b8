// One data-path loop's packet buffers in one block, left uninitialised: only the bytes packets
// actually use become resident. A burst fills buffers deep in the batch that ordinary traffic
// never reaches; once a whole settle period has used none of them, their pages go back to the
// system, so one burst does not raise the loop's memory for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::wg {

class PacketBuffers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettlePeriod = std::chrono::seconds(10);

  PacketBuffers(size_t n, size_t bufferSize);
  std::vector<std::span<uint8_t>> Spans();
  // Tells that a batch filled the first n buffers; called by the loop that owns them before it
  // uses them, so the pages given back are never the ones in use. Returns the buffers whose
  // pages were given back.
  size_t Used(size_t n, Clock::time_point now);

 private:
  void discard(size_t from, size_t to);

  const size_t n_;
  const size_t size_;
  std::unique_ptr<uint8_t[]> block_;
  size_t reached_ = 0;     // buffers that may hold resident pages
  size_t periodMost_ = 0;  // the most one batch filled in this settle period
  Clock::time_point periodStart_{};
};

}  // namespace tavrin::wg
