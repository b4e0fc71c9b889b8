/*
 * Checks that a PacketBuffers pool gives the pages of buffers that a full settle period did not
 * need back to the system, while the buffers still in use keep their bytes. Time is passed to Used
 * explicitly, so periods advance without sleeping. Residency is read with mincore.
 */
#include "wg/packet_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tavrin::wg {
namespace {

constexpr size_t kSize = 65535 + 64;  // a device buffer: the pages of one never line up
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Resident pages among the first len bytes of buffer i (its whole pages).
size_t ResidentPages(std::span<uint8_t> buf, size_t len) {
  // Rounds the start up and the end down to page boundaries, so only pages wholly inside the
  // buffer count. With 4096-byte pages, data at 0x1010 and len 0x4000 give begin 0x2000 and end
  // 0x5000, which is three pages.
  auto begin = (reinterpret_cast<uintptr_t>(buf.data()) + kPage - 1) & ~(kPage - 1);
  auto end = (reinterpret_cast<uintptr_t>(buf.data()) + len) & ~(kPage - 1);
  if (end <= begin) return 0;
  std::vector<unsigned char> vec((end - begin) / kPage);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, vec.data()), 0);
  size_t n = 0;
  // mincore sets the low bit of each entry for a resident page, so only that bit is counted.
  for (unsigned char v : vec) n += v & 1;
  return n;
}

TEST(PacketBuffers, ABurstsPagesGoBackAfterASettlePeriodWithoutOne) {
  PacketBuffers storage(64, kSize);
  auto bufs = storage.Spans();
  auto t = PacketBuffers::Clock::now();
  // Four pages' worth of bytes covers at least three whole pages whatever the buffer's alignment.
  const size_t touched = 4 * kPage;
  auto fill = [&](size_t n, uint8_t mark) {
    for (size_t i = 0; i < n; i++) std::memset(bufs[i].data(), mark, touched);
  };
  EXPECT_EQ(storage.Used(2, t), 0u);
  fill(2, 1);
  EXPECT_EQ(storage.Used(64, t + std::chrono::seconds(1)), 0u) << "within the period";
  fill(64, 2);
  EXPECT_EQ(storage.Used(3, t + PacketBuffers::kSettlePeriod), 0u) << "the burst's own period";
  fill(3, 3);
  ASSERT_GE(ResidentPages(bufs[40], touched), 3u);

  // The period that just ended peaked at three buffers, so 64 - 3 = 61 are given back.
  EXPECT_EQ(storage.Used(2, t + 2 * PacketBuffers::kSettlePeriod), 61u) << "a period that needed three";
  for (size_t i = 3; i < 64; i++) EXPECT_EQ(ResidentPages(bufs[i], touched), 0u) << "buffer " << i;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_GE(ResidentPages(bufs[i], touched), 3u) << "buffer " << i << " stays";
    EXPECT_EQ(bufs[i][touched - 1], 3) << "and keeps its bytes";
  }
  EXPECT_EQ(storage.Used(3, t + 3 * PacketBuffers::kSettlePeriod), 0u) << "nothing deeper is resident";
  fill(3, 4);
  EXPECT_EQ(bufs[2][0], 4) << "given-back buffers work as before";
}

}  // namespace
}  // namespace tavrin::wg
