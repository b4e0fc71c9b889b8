// Hand-built IPv4 packets and a TUN device that records what reaches the host.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/netip.h"
#include "wg/tun.h"

namespace tavrin::filter::testing {

struct PacketSpec {
  uint8_t proto = 6;
  std::string src = "100.64.0.2";
  std::string dst = "100.64.0.1";
  uint16_t dstPort = 22;
  uint16_t fragOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  int headerLen = 20;      // written into the header-length field (rounded down to words)
  int afterHeader = 8;     // bytes present after the header
};

inline std::vector<uint8_t> BuildIPv4(const PacketSpec& s) {
  size_t hl = static_cast<size_t>(s.headerLen < 20 ? 20 : s.headerLen);
  std::vector<uint8_t> p(hl + static_cast<size_t>(s.afterHeader), 0);
  p[0] = static_cast<uint8_t>(0x40 | ((s.headerLen / 4) & 0x0f));
  uint16_t total = static_cast<uint16_t>(p.size());
  p[2] = total >> 8;
  p[3] = total & 0xff;
  uint16_t frag = static_cast<uint16_t>((s.moreFragments ? 0x2000 : 0) | (s.fragOffset & 0x1fff));
  p[6] = frag >> 8;
  p[7] = frag & 0xff;
  p[8] = 64;
  p[9] = s.proto;
  auto src = netip::Addr::Parse(s.src)->bytes();
  auto dst = netip::Addr::Parse(s.dst)->bytes();
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src[i];
    p[16 + i] = dst[i];
  }
  if (s.afterHeader >= 4) {
    p[hl + 0] = 0xc3;  // source port 50000
    p[hl + 1] = 0x50;
    p[hl + 2] = s.dstPort >> 8;
    p[hl + 3] = s.dstPort & 0xff;
  } else if (s.afterHeader >= 2) {
    p[hl] = 0xc3;
  }
  return p;
}

// A minimal IPv6 header (next header TCP) with 8 bytes of payload.
inline std::vector<uint8_t> BuildIPv6() {
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 6;
  p[7] = 64;
  p[23] = 2;
  p[39] = 1;
  return p;
}

// Records every packet written to it.
class RecordingTun : public wg::Tun {
 public:
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return Fail(Error("not readable"));
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return Fail(Error("write failed"));
    for (auto b : bufs) written.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
    return shortBy > bufs.size() ? 0 : bufs.size() - shortBy;
  }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override { return std::string("rec0"); }
  size_t BatchSize() override { return 128; }
  Status Close() override { return {}; }

  std::mutex mu;
  int calls = 0;
  bool fail = false;
  size_t shortBy = 0;  // report this many fewer packets written than given
  std::vector<std::vector<uint8_t>> written;
};

}  // namespace tavrin::filter::testing
