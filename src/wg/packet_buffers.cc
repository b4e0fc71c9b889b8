#include "wg/packet_buffers.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tavrin::wg {

PacketBuffers::PacketBuffers(size_t n, size_t bufferSize)
    : n_(n), size_(bufferSize), block_(new uint8_t[n * bufferSize]) {}

std::vector<std::span<uint8_t>> PacketBuffers::Spans() {
  std::vector<std::span<uint8_t>> out;
  for (size_t i = 0; i < n_; i++) out.emplace_back(block_.get() + i * size_, size_);
  return out;
}

size_t PacketBuffers::Used(size_t n, Clock::time_point now) {
  n = std::min(n, n_);
  reached_ = std::max(reached_, n);
  periodMost_ = std::max(periodMost_, n);
  if (now - periodStart_ < kSettlePeriod) return 0;
  size_t given = 0;
  if (periodMost_ < reached_) {
    discard(periodMost_, reached_);
    given = reached_ - periodMost_;
    reached_ = periodMost_;
  }
  periodStart_ = now;
  periodMost_ = n;
  return given;
}

void PacketBuffers::discard(size_t from, size_t to) {
#if defined(__linux__)
  // Whole pages inside the range only: the ones at its edges may hold a live neighbour's bytes.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(block_.get() + from * size_);
  auto end = reinterpret_cast<uintptr_t>(block_.get() + to * size_);
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  // The pages read back as zeros when next used; the buffers are uninitialised anyway.
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)from;
  (void)to;
#endif
}

}  // namespace tavrin::wg
