/*
 * Tests a bounded queue of inbound datagrams. OfferCopy copies a datagram and its peer into a
 * pooled buffer, or refuses it when the queue is full. TryTake hands out waiting datagrams in
 * arrival order without blocking, and Recycle returns the taken buffers so later offers reuse
 * them. A descriptor that a receive function can poll reports whether datagrams wait; after Close
 * it stays ready while TryTake delivers nothing. BuffersMade, BytesHeld and TrimPool show the
 * pool's size, so the tests can check that drops allocate nothing and that a calm period shrinks
 * the pool to its reserve.
 */
#include "magicsock/inbound_queue.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <vector>

#include "magicsock/peer_endpoint.h"

namespace tavrin::magicsock {
namespace {

// Whether the queue's descriptor would wake a receive function in poll right now.
bool Ready(const InboundQueue& q) {
  // A zero timeout makes poll report only the current state, and a return of 1 means the one
  // descriptor reported an event.
  pollfd p{q.ReadyFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A one-byte datagram whose only byte identifies it, so order checks read byte 0.
std::vector<uint8_t> Marked(uint8_t mark) { return {mark}; }

TEST(InboundQueue, OverflowDropsAndRecyclesWithoutGrowing) {
  // Capacity 4: the four offers below fill the queue, so each of the 100 further offers must be
  // refused.
  auto q = InboundQueue::Create(4).value();
  auto peer = std::make_shared<peerEndpoint>("peer");
  for (uint8_t m : {10, 11, 12, 20}) EXPECT_TRUE(q->OfferCopy(Marked(m), peer));
  // Buffer count once the queue is full; neither the refused offers nor the steady-state loop
  // below may raise it.
  size_t made = q->BuffersMade();
  for (int round = 0; round < 100; round++) EXPECT_FALSE(q->OfferCopy(Marked(30), peer)) << "full";
  EXPECT_EQ(q->BuffersMade(), made) << "a dropped datagram takes no buffer";

  // There is room for 8 but only 4 wait, so TryTake returns the count it filled, not the span's
  // size.
  std::vector<Inbound> out(8);
  ASSERT_EQ(q->TryTake(out), 4u);
  std::vector<int> firstBytes;
  for (size_t i = 0; i < 4; i++) firstBytes.push_back(out[i].buf.data()[0]);
  EXPECT_EQ(firstBytes, (std::vector<int>{10, 11, 12, 20})) << "in arrival order";
  EXPECT_EQ(out[0].peer->DstToString(), "peer");
  // Only the four filled entries go back, and returning them is what lets the loop below run
  // without new buffers.
  q->Recycle(std::span(out).first(4));

  // Steady state: every exchange reuses recycled buffers.
  for (int round = 0; round < 100; round++) {
    // Three at a time stays under the capacity of 4, so every offer must succeed.
    for (uint8_t m : {1, 2, 3}) ASSERT_TRUE(q->OfferCopy(Marked(m), peer));
    ASSERT_EQ(q->TryTake(out), 3u);
    q->Recycle(std::span(out).first(3));
  }
  EXPECT_EQ(q->BuffersMade(), made);
}

TEST(InboundQueue, TheDescriptorIsReadyWhileDatagramsWaitAndOnceClosed) {
  auto q = InboundQueue::Create(4).value();
  std::vector<Inbound> out(4);
  EXPECT_FALSE(Ready(*q)) << "empty: a receive function may sleep";
  EXPECT_EQ(q->TryTake(out), 0u) << "never waits";

  ASSERT_TRUE(q->OfferCopy(Marked(1), nullptr));
  ASSERT_TRUE(q->OfferCopy(Marked(2), nullptr));
  EXPECT_TRUE(Ready(*q));
  EXPECT_TRUE(Ready(*q)) << "level-triggered: looking does not consume it";
  // A one-element span limits the take even though a second datagram waits.
  ASSERT_EQ(q->TryTake(std::span(out).first(1)), 1u) << "takes no more than asked";
  EXPECT_TRUE(Ready(*q)) << "one still waits";
  q->Recycle(std::span(out).first(1));
  ASSERT_EQ(q->TryTake(out), 1u);
  q->Recycle(std::span(out).first(1));
  EXPECT_FALSE(Ready(*q)) << "drained";

  ASSERT_TRUE(q->OfferCopy(Marked(3), nullptr));
  // Closed with one datagram still queued; the checks below show it is not delivered.
  q->Close();
  EXPECT_TRUE(Ready(*q)) << "a receive function asleep on it wakes";
  EXPECT_EQ(q->TryTake(out), 0u) << "a closed queue delivers nothing, even with a datagram left";
  EXPECT_TRUE(Ready(*q)) << "and stays ready";
  EXPECT_FALSE(q->OfferCopy(Marked(5), nullptr));
}

TEST(InboundQueue, AFullQueueOfTunnelSizedDatagramsHoldsTheirSizeAndGivesItBackOnceCalm) {
  // Default capacity kInboundQueueSize, filled below with 1452-byte datagrams.
  auto q = InboundQueue::Create().value();
  std::vector<uint8_t> datagram(1452, 1);  // a full transport datagram of a 1420-byte tunnel MTU
  for (size_t i = 0; i < kInboundQueueSize; i++) ASSERT_TRUE(q->OfferCopy(datagram, nullptr));
  // At most twice each datagram's size per slot, so buffers follow the copy's size rather than a
  // maximum datagram size.
  EXPECT_LE(q->BytesHeld(), kInboundQueueSize * 2 * datagram.size()) << "not 64 KiB a datagram";

  std::vector<Inbound> out(kMaxTake);
  while (size_t n = q->TryTake(out)) q->Recycle(std::span(out).first(n));
  q->TrimPool();  // the burst's own period needed them all
  EXPECT_GT(q->TrimPool(), 0u);
  EXPECT_EQ(q->BytesHeld(), kSmallDatagramReserve * kSmallDatagramSize) << "a calm period leaves the reserve";
}

TEST(InboundQueue, CopiesAreCutToTheBuffer) {
  auto q = InboundQueue::Create(2).value();
  // Ten bytes over the buffer size, so the copy is cut to kDatagramBufferSize rather than refused.
  std::vector<uint8_t> big(kDatagramBufferSize + 10, 7);
  EXPECT_TRUE(q->OfferCopy(big, nullptr));
  EXPECT_TRUE(q->OfferCopy(std::vector<uint8_t>{1}, nullptr));
  std::vector<Inbound> out(2);
  ASSERT_EQ(q->TryTake(out), 2u);
  EXPECT_EQ(out[0].length, kDatagramBufferSize) << "cut to the buffer";
  EXPECT_EQ(out[1].length, 1u);
}

}  // namespace
}  // namespace tavrin::magicsock
