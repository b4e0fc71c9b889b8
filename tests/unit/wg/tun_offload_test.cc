// Splitting TCP super-packets from the TUN device and merging segments back, checked by
// the checksums a receiver would verify and by round trips.
#include <gtest/gtest.h>

#include <cstring>

#include "wg/tun_offload.h"

namespace tavrin::wg {
namespace {

// Flag bits of TCP header byte 13.
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

// Folded ones'-complement sum of d on top of start; a region that includes a correct checksum sums
// to 0xffff.
uint16_t Sum(std::span<const uint8_t> d, uint64_t start = 0) { return ChecksumFold(ChecksumAdd(start, d)); }

// An IPv4 or IPv6 TCP packet with a timestamp option, valid checksums, `payload` bytes.
std::vector<uint8_t> TcpPacket(bool v6, uint32_t seq, size_t payload, uint8_t flags, uint8_t fill = 0) {
  // No IPv4 options or IPv6 extension headers; the TCP header is 20 bytes plus 12 of options.
  size_t ip = v6 ? 40 : 20, tcp = 32;
  std::vector<uint8_t> p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    // IPv6 payload length counts only what follows the 40-byte header.
    p[4] = static_cast<uint8_t>((tcp + payload) >> 8);
    p[5] = static_cast<uint8_t>(tcp + payload);
    // Next header 6 (TCP), hop limit 64, and addresses ::1 and ::2 set through their last bytes.
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    // IP identification 0x1200; the round-trip test restores it after coalescing renumbers it.
    p[4] = 0x12;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x14, t[3] = 0x51;  // ports
  t[4] = static_cast<uint8_t>(seq >> 24), t[5] = static_cast<uint8_t>(seq >> 16);
  t[6] = static_cast<uint8_t>(seq >> 8), t[7] = static_cast<uint8_t>(seq);
  t[11] = 9;  // ack
  // Data offset in words in the high nibble: 32 / 4 = 8, so the byte is 0x80.
  t[12] = static_cast<uint8_t>((tcp / 4) << 4);
  t[13] = flags;
  t[14] = 0x01;  // window
  // Two NOPs, then a timestamp option (kind 8, length 10) whose TSval low byte is 77, filling the
  // header to 32 bytes.
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 77;  // NOP NOP TS
  // Bytes depend on the index, seq and fill, so a misplaced or foreign segment shows up in
  // comparisons.
  for (size_t i = 0; i < payload; i++) p[ip + tcp + i] = static_cast<uint8_t>(i * 7 + seq + fill);
  if (!v6) {
    // Summed while the checksum field is still 0, then stored inverted and big-endian in bytes
    // 10-11.
    uint16_t c = static_cast<uint16_t>(~Sum({p.data(), 20}));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  EXPECT_TRUE(SetTransportChecksum(p));
  return p;
}

// What a receiving stack checks: header and transport checksums.
bool ChecksumsValid(std::span<const uint8_t> p) {
  bool v6 = (p[0] >> 4) == 6;
  size_t ip = v6 ? 40 : 20;
  if (!v6 && Sum(p.first(20)) != 0xffff) return false;
  // Pseudo-header: addresses (IPv6 bytes 8-39, IPv4 bytes 12-19), plus protocol 6 and the TCP
  // length past the IP header.
  uint64_t pseudo = v6 ? ChecksumAdd(0, p.subspan(8, 32)) : ChecksumAdd(0, p.subspan(12, 8));
  pseudo += 6 + (p.size() - ip);
  return Sum(p.subspan(ip), pseudo) == 0xffff;
}

uint32_t Seq(std::span<const uint8_t> p) {
  size_t ip = (p[0] >> 4) == 6 ? 40 : 20;
  // Big-endian sequence number in TCP bytes 4-7.
  return uint32_t{p[ip + 4]} << 24 | uint32_t{p[ip + 5]} << 16 | uint32_t{p[ip + 6]} << 8 | p[ip + 7];
}

std::vector<std::vector<uint8_t>> Split(const VirtioNetHdr& h, std::vector<uint8_t> packet) {
  GsoSplitter s;
  // After Start accepts, each Next fills one segment until Done.
  EXPECT_TRUE(s.Start(h, packet));
  std::vector<std::vector<uint8_t>> out;
  while (!s.Done()) {
    // 70000 bytes holds any segment here, including an unsplit packet.
    std::vector<uint8_t> b(70000);
    size_t n = s.Next(b.data(), b.size());
    EXPECT_GT(n, 0u);
    b.resize(n);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(TunOffload, SplitsSuperPacketsIntoValidSegments) {
  for (bool v6 : {false, true}) {
    // 3500 bytes at an MSS of 1000 split as 1000, 1000, 1000 and 500, so there are four segments
    // and the last is hdrs + 500.
    const size_t mss = 1000, total = 3500;
    auto super = TcpPacket(v6, 5000, total, kAck | kPsh | kFin);
    VirtioNetHdr h;
    h.gsoType = v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
    h.gsoSize = mss;
    auto segs = Split(h, super);
    ASSERT_EQ(segs.size(), 4u) << v6;
    std::vector<uint8_t> payload;
    size_t hdrs = (v6 ? 40 : 20) + 32;
    for (size_t i = 0; i < segs.size(); i++) {
      EXPECT_TRUE(ChecksumsValid(segs[i])) << "segment " << i << " v6 " << v6;
      // Sequence numbers advance by mss: 5000, 6000, 7000, 8000.
      EXPECT_EQ(Seq(segs[i]), 5000 + i * mss);
      // The flags byte is TCP byte 13, and the TCP header starts at hdrs - 32.
      uint8_t flags = segs[i][hdrs - 32 + 13];
      EXPECT_EQ(flags, i == 3 ? (kAck | kPsh | kFin) : kAck) << "FIN and PSH only on the last";
      payload.insert(payload.end(), segs[i].begin() + static_cast<long>(hdrs), segs[i].end());
    }
    EXPECT_EQ(segs[3].size(), hdrs + 500);
    // The joined payloads equal the original, so nothing was lost, repeated or reordered.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + static_cast<long>(hdrs)));
  }
}

TEST(TunOffload, CompletesPartialChecksums) {
  // A UDP packet as the kernel hands it over with a partial checksum.
  std::vector<uint8_t> p = {0x45, 0, 0, 36, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                            0x12, 0x34, 0x00, 0x35, 0, 16, 0, 0, 'h', 'e', 'l', 'l', 'o', '!', '!', '!'};
  // Protocol 17 and a UDP length of 16: an 8-byte header plus "hello!!!".
  uint64_t pseudo = ChecksumAdd(0, {p.data() + 12, 8}) + 17 + 16;
  uint16_t partial = ChecksumFold(pseudo);
  // The folded pseudo-header sum, not inverted, goes in the field at 20 + 6 = 26 for the splitter
  // to complete.
  p[26] = static_cast<uint8_t>(partial >> 8), p[27] = static_cast<uint8_t>(partial);
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 6;
  auto out = Split(h, p);
  ASSERT_EQ(out.size(), 1u);
  // A completed checksum makes the UDP bytes plus the pseudo-header sum to 0xffff.
  EXPECT_EQ(Sum({out[0].data() + 20, 16}, pseudo), 0xffff);

  GsoSplitter s;
  h.csumOffset = 100;
  EXPECT_FALSE(s.Start(h, p)) << "a checksum field beyond the packet";
  // Clears the checksum request, so only the GSO mismatch is tested.
  h = {};
  h.gsoType = VirtioNetHdr::kGsoTcpV4;
  h.gsoSize = 100;
  EXPECT_FALSE(s.Start(h, p)) << "TCP segmentation of a UDP packet";
}

TEST(TunOffload, CoalescesInOrderRunsAndRoundTrips) {
  for (bool v6 : {false, true}) {
    std::vector<std::vector<uint8_t>> in;
    // Consecutive segments at 100, 1300, 2500, 3700 and 4900, the last 300 bytes with PSH, so all
    // five merge into one frame.
    for (uint32_t i = 0; i < 5; i++) in.push_back(TcpPacket(v6, 100 + i * 1200, i == 4 ? 300 : 1200, kAck | (i == 4 ? kPsh : 0)));
    TcpCoalescer c;
    std::vector<std::vector<uint8_t>> frames;
    TcpCoalescer::Emit emit = [&](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); };
    for (auto& p : in) c.Add(p, emit);
    // Emits whatever run is still held after the last Add.
    c.Flush(emit);
    ASSERT_EQ(frames.size(), 1u);
    // Each frame begins with a virtio-net header of kVirtioNetHdrSize bytes.
    auto h = VirtioNetHdr::Decode(frames[0].data());
    EXPECT_EQ(h.gsoType, v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4);
    // gsoSize equals the full segments' payload, so splitting gives four of 1200 bytes and a last
    // of 300.
    EXPECT_EQ(h.gsoSize, 1200);
    EXPECT_EQ(h.flags, VirtioNetHdr::kNeedsCsum);
    // The device would segment the frame exactly as the sender did.
    auto back = Split(h, std::vector<uint8_t>(frames[0].begin() + kVirtioNetHdrSize, frames[0].end()));
    ASSERT_EQ(back.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
      if (!v6) {  // IP ids are renumbered from the first
        // The id (bytes 4-5) and the header checksum that depends on it (bytes 10-11) are copied
        // from the input before comparing.
        back[i][4] = in[i][4], back[i][5] = in[i][5], back[i][10] = in[i][10], back[i][11] = in[i][11];
      }
      EXPECT_EQ(back[i], in[i]) << "segment " << i << " v6 " << v6;
    }
  }
}

TEST(TunOffload, KeepsFlowsAndOrderApart) {
  TcpCoalescer c;
  std::vector<std::vector<uint8_t>> frames;
  TcpCoalescer::Emit emit = [&](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); };
  auto a1 = TcpPacket(false, 0, 1000, kAck), a2 = TcpPacket(false, 1000, 1000, kAck);
  auto gap = TcpPacket(false, 5000, 1000, kAck);             // not the next sequence number
  auto otherFlow = TcpPacket(false, 2000, 1000, kAck, 1);
  otherFlow[19] = 3;                                          // another destination
  // Recomputed because the pseudo-header covers the changed destination.
  SetTransportChecksum(otherFlow);
  auto fin = TcpPacket(false, 6000, 0, kAck | kFin);         // not mergeable: flushes first
  // a2 must join a1 across a packet of another flow.
  for (auto* p : {&a1, &otherFlow, &a2, &gap, &fin}) c.Add(*p, emit);
  c.Flush(emit);
  // a1+a2 leave when the gap ends their run; then the other flow and the gap's run
  // (flushed by the FIN, oldest first); the FIN last.
  ASSERT_EQ(frames.size(), 4u);
  // 52 is a 20-byte IPv4 header plus a 32-byte TCP header.
  auto payloadOf = [](const std::vector<uint8_t>& f) { return f.size() - kVirtioNetHdrSize - 52; };
  std::vector<size_t> sizes;
  for (auto& f : frames) sizes.push_back(payloadOf(f));
  // 2000 for a1 and a2, 1000 each for the other flow and the gap, and 0 for the FIN.
  EXPECT_EQ(sizes, (std::vector<size_t>{2000, 1000, 1000, 0}));
  EXPECT_EQ(frames[1][kVirtioNetHdrSize + 19], 3);
  // Byte 33 is 20 + 13, the TCP flags.
  EXPECT_EQ(frames[3][kVirtioNetHdrSize + 33], kAck | kFin);
  // The lone FIN goes out with no segmentation requested.
  EXPECT_EQ(VirtioNetHdr::Decode(frames[3].data()).gsoType, VirtioNetHdr::kGsoNone);
}

}  // namespace
}  // namespace tavrin::wg
