/*
 * Checks the relay frame codec. FrameBytes builds a frame by hand: a type byte, the eight-byte key
 * hash, a 16-bit length with the high byte first, and a patterned payload. Feed pushes bytes
 * through the buffer's Space and Commit pair, and ReadFrame must return a frame only once every
 * byte of it has been committed. PacketHeader and KeepaliveFrame are compared with literal header
 * bytes.
 */
#include "relay/frame.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tavrin::relay {
namespace {

std::vector<uint8_t> FrameBytes(uint8_t type, const KeyHashBytes& hash, size_t payloadSize) {
  std::vector<uint8_t> f = {type};
  f.insert(f.end(), hash.begin(), hash.end());
  f.push_back(static_cast<uint8_t>(payloadSize >> 8));
  f.push_back(static_cast<uint8_t>(payloadSize));
  // Payload byte i is i*7 cut to eight bits, so a byte read from the wrong offset shows up as a
  // mismatch.
  for (size_t i = 0; i < payloadSize; ++i) f.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

void Feed(FrameBuffer& buf, std::span<const uint8_t> bytes) {
  // One Space() may be smaller than the bytes to feed, so this copies what fits, commits it and
  // repeats with the rest.
  while (!bytes.empty()) {
    auto space = buf.Space();
    size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), n, space.begin());
    buf.Commit(n);
    bytes = bytes.subspan(n);
  }
}

TEST(ReadFrame, DecodesFramesOfEveryTypeAndSize) {
  const KeyHashBytes hash = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    uint8_t type;
    size_t payload;
  };
  // Type 9 decodes like any other, so ReadFrame does not filter by type. 65535 is the most the two
  // length bytes can hold.
  const Case cases[] = {{kFramePacket, 0}, {kFrameKeepalive, 0}, {kFramePacket, 1420}, {kFramePacket, 65535}, {9, 3}};
  for (const auto& c : cases) {
    FrameBuffer buf;
    auto bytes = FrameBytes(c.type, hash, c.payload);
    Feed(buf, bytes);
    auto f = buf.ReadFrame();
    ASSERT_TRUE(f) << int(c.type) << " " << c.payload;
    EXPECT_EQ(f->Type, c.type);
    EXPECT_EQ(f->Hash, hash);
    EXPECT_EQ(f->Payload.size(), c.payload);
    EXPECT_TRUE(std::equal(f->Whole.begin(), f->Whole.end(), bytes.begin(), bytes.end()));
    // Each buffer held exactly one frame, so a second read must find nothing.
    EXPECT_FALSE(buf.ReadFrame());
  }
}

TEST(ReadFrame, WaitsForTheWholeFrameWhateverTheChunking) {
  const KeyHashBytes a = {1}, b = {2};
  std::vector<uint8_t> stream = FrameBytes(kFramePacket, a, 5);
  auto second = FrameBytes(kFramePacket, b, 40000);
  auto third = FrameBytes(kFrameKeepalive, {}, 0);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  // The header is 1 + 8 + 2 = 11 bytes, so chunks of 1, 10 and 11 split headers and payloads at
  // different points. The last chunk size feeds the whole stream at once.
  for (size_t chunk : {size_t{1}, size_t{10}, size_t{11}, size_t{4096}, stream.size()}) {
    FrameBuffer buf(kMaxFrameSize);  // the smallest buffer: forces compaction
    std::vector<std::pair<uint8_t, size_t>> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      Feed(buf, std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (auto f = buf.ReadFrame()) {
        got.emplace_back(f->Hash[0], f->Payload.size());
        if (f->Payload.size() == 40000) {
          EXPECT_EQ(f->Payload[39999], static_cast<uint8_t>(39999 * 7));
        }
      }
    }
    std::vector<std::pair<uint8_t, size_t>> want = {{1, 5}, {2, 40000}, {0, 0}};
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

TEST(PacketHeader, FramesUpTo65535BytesAndRefusesMore) {
  const KeyHashBytes to = {9, 8, 7, 6, 5, 4, 3, 2};
  auto h = PacketHeader(to, 65535);
  ASSERT_TRUE(h);
  // Type 1, then the hash bytes in order, then 65535 as 0xff 0xff.
  FrameHeader want = {1, 9, 8, 7, 6, 5, 4, 3, 2, 0xff, 0xff};
  EXPECT_EQ(*h, want);
  auto refused = PacketHeader(to, 65536);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay: payload too large");
  FrameHeader keepalive = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(KeepaliveFrame(), keepalive);
}

}  // namespace
}  // namespace tavrin::relay
