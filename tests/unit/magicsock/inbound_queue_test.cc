#include "magicsock/inbound_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "magicsock/peer_endpoint.h"

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;

// A reader's slots with a marker byte in each buffer, as if each held one datagram.
struct Reader {
  InboundQueue& q;
  std::vector<BufferPtr> slots;
  Reader(InboundQueue& queue, size_t n) : q(queue) {
    for (size_t i = 0; i < n; i++) slots.push_back(q.Get());
  }
  // Offers every slot, marked first, first+1, ...; returns how many were queued.
  size_t OfferAll(uint8_t first) {
    std::vector<InboundQueue::Delivery> batch;
    auto peer = std::make_shared<peerEndpoint>("peer");
    for (size_t i = 0; i < slots.size(); i++) {
      slots[i]->bytes[0] = static_cast<uint8_t>(first + i);
      batch.push_back({&slots[i], 1, peer});
    }
    return q.Offer(batch);
  }
};

TEST(InboundQueue, OverflowDropsAndRecyclesWithoutGrowing) {
  InboundQueue q(4);
  Reader r(q, 3);
  EXPECT_EQ(r.OfferAll(10), 3u);
  EXPECT_EQ(r.OfferAll(20), 1u) << "one place left";
  size_t made = q.BuffersMade();
  for (int round = 0; round < 100; round++) EXPECT_EQ(r.OfferAll(30), 0u);
  EXPECT_EQ(q.BuffersMade(), made) << "dropped datagrams keep their buffers in the reader";
  for (const BufferPtr& b : r.slots) EXPECT_TRUE(b) << "a reader is never left without a buffer";

  std::vector<Inbound> out(8);
  ASSERT_EQ(q.Take(out), 4u);
  std::vector<int> firstBytes;
  for (size_t i = 0; i < 4; i++) firstBytes.push_back(out[i].buf->bytes[0]);
  EXPECT_EQ(firstBytes, (std::vector<int>{10, 11, 12, 20})) << "in arrival order";
  EXPECT_EQ(out[0].peer->DstToString(), "peer");
  q.Recycle(std::span(out).first(4));

  // Steady state: every exchange reuses recycled buffers.
  for (int round = 0; round < 100; round++) {
    ASSERT_EQ(r.OfferAll(0), 3u);
    ASSERT_EQ(q.Take(out), 3u);
    q.Recycle(std::span(out).first(3));
  }
  EXPECT_EQ(q.BuffersMade(), made);
}

TEST(InboundQueue, CloseWakesTheTakerAndRefusesMore) {
  InboundQueue q(4);
  Reader r(q, 2);
  ASSERT_EQ(r.OfferAll(1), 2u);
  std::vector<Inbound> out(4);
  ASSERT_EQ(q.Take(std::span(out).first(1)), 1u) << "takes no more than asked";
  q.Recycle(std::span(out).first(1));

  q.Close();
  EXPECT_EQ(q.Take(out), 0u) << "a closed queue ends the receiver even with a datagram left";
  EXPECT_EQ(r.OfferAll(5), 0u);
  EXPECT_FALSE(q.OfferCopy(std::vector<uint8_t>{1, 2}, nullptr));

  InboundQueue idle(4);
  auto waiting = std::async(std::launch::async, [&] { return idle.Take(out); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "Take waits for a datagram";
  idle.Close();
  EXPECT_EQ(waiting.get(), 0u);
}

TEST(InboundQueue, RelayCopiesAreBoundedToo) {
  InboundQueue q(2);
  std::vector<uint8_t> big(kDatagramBufferSize + 10, 7);
  EXPECT_TRUE(q.OfferCopy(big, nullptr));
  EXPECT_TRUE(q.OfferCopy(std::vector<uint8_t>{1}, nullptr));
  EXPECT_FALSE(q.OfferCopy(std::vector<uint8_t>{2}, nullptr)) << "full";
  std::vector<Inbound> out(2);
  ASSERT_EQ(q.Take(out), 2u);
  EXPECT_EQ(out[0].length, kDatagramBufferSize) << "cut to the buffer";
  EXPECT_EQ(out[1].length, 1u);
}

}  // namespace
}  // namespace tavrin::magicsock
