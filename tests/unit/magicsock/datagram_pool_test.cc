/*
 * Tests DatagramPool, which hands out buffers in two capacities and counts in BytesHeld every byte
 * it owns, lent or idle. Trim frees idle buffers beyond what was used at the peak of the period
 * since the previous Trim, never going below a floor of kReserve small buffers. BuffersMade counts
 * allocations, so when it stays the same, Take reused idle buffers.
 */
#include "magicsock/datagram_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::magicsock {
namespace {

// The reserve counts buffers; the bytes it keeps are always kReserve times kSmallDatagramSize.
constexpr size_t kReserve = 4;

// Takes n buffers of the given length and gives them all back: one burst.
void Burst(DatagramPool& pool, size_t n, size_t length = 1400) {
  std::vector<DatagramBuffer> out;
  for (size_t i = 0; i < n; i++) out.push_back(pool.Take(length));
  for (auto& b : out) pool.Give(std::move(b));
}

TEST(DatagramPool, BuffersAreSizedToTheDatagram) {
  struct Case {
    size_t length;
    size_t capacity;
  };
  for (Case c : {Case{0, kSmallDatagramSize}, Case{1400, kSmallDatagramSize},
                 Case{kSmallDatagramSize, kSmallDatagramSize}, Case{kSmallDatagramSize + 1, kDatagramBufferSize},
                 Case{kDatagramBufferSize, kDatagramBufferSize}, Case{kDatagramBufferSize + 10, kDatagramBufferSize}}) {
    DatagramPool pool(8, kReserve);
    DatagramBuffer b = pool.Take(c.length);
    EXPECT_EQ(b.capacity, c.capacity) << "a datagram of " << c.length << " bytes";
    // A buffer that is lent out still counts in BytesHeld.
    EXPECT_EQ(pool.BytesHeld(), c.capacity);
  }
}

TEST(DatagramPool, ABurstIsGivenBackDownToTheReserveOnceCalm) {
  DatagramPool pool(512, kReserve);
  Burst(pool, 200);
  Burst(pool, 3, kSmallDatagramSize + 1);
  // 200 small buffers plus 3 large ones, because kSmallDatagramSize + 1 bytes needs the larger
  // size.
  const size_t burst = 200 * kSmallDatagramSize + 3 * kDatagramBufferSize;
  EXPECT_EQ(pool.BytesHeld(), burst);
  EXPECT_EQ(pool.Trim(), 0u) << "the period of the burst needed every buffer";
  // Keeps 4 small buffers: the large ones go as well, though the reserve could have been kept in
  // them.
  EXPECT_EQ(pool.Trim(), burst - kReserve * kSmallDatagramSize) << "a calm period frees all above the reserve";
  EXPECT_EQ(pool.BytesHeld(), kReserve * kSmallDatagramSize);
  EXPECT_EQ(pool.Trim(), 0u) << "the reserve stays";

  size_t made = pool.BuffersMade();
  Burst(pool, kReserve);
  // A burst of kReserve fits in the kept buffers, so Take allocates none.
  EXPECT_EQ(pool.BuffersMade(), made) << "the reserve serves the next trickle";
}

TEST(DatagramPool, TrimFreesOnlyWhatAPeriodWentWithout) {
  struct Case {
    const char* name;
    size_t burst;       // buffers the pool grew to
    size_t perPeriod;   // buffers in use at once in each later period
    size_t left;        // buffers kept after a Trim that follows such a period
  };
  // For example, 50 buffers with 10 used per period: after the first period's Trim, 10 small
  // buffers are held. With 2 per period the floor of kReserve, 4, applies instead.
  for (Case c : {Case{"steady traffic keeps its working set", 40, 40, 40},
                 Case{"a smaller flow keeps what it cycles through", 50, 10, 10},
                 Case{"a trickle keeps the reserve", 50, 2, kReserve}}) {
    DatagramPool pool(512, kReserve);
    Burst(pool, c.burst);
    // This first Trim frees nothing, because the burst used every buffer during its period.
    pool.Trim();
    size_t made = pool.BuffersMade();
    for (int period = 0; period < 20; period++) {
      Burst(pool, c.perPeriod);
      pool.Trim();
      EXPECT_EQ(pool.BytesHeld(), c.left * kSmallDatagramSize) << c.name << ", period " << period;
    }
    // No period allocates, so Trim never frees a buffer that the next period needs.
    EXPECT_EQ(pool.BuffersMade(), made) << c.name << ": nothing freed is needed again";
  }
}

}  // namespace
}  // namespace tavrin::magicsock
