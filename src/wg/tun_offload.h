// TCP segmentation and coalescing for a TUN device with the virtio-net header: the kernel
// hands us TCP super-packets of up to 64 KiB to split into MTU-sized packets, and takes
// runs of one flow's segments back as one super-packet. One system call per 64 KiB
// instead of one per packet is the main throughput lever of a user-space data plane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::wg {

inline constexpr size_t kVirtioNetHdrSize = 10;

struct VirtioNetHdr {
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

// The ones' complement sum of data added to `sum`, not folded.
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFold(uint64_t sum);
// Fills in the TCP or UDP checksum of an IPv4/IPv6 packet (no extension headers);
// false when the packet is not one.
bool SetTransportChecksum(std::span<uint8_t> packet);

// Turns one packet read from the device (virtio header already decoded) into plain IP
// packets: the packet itself with its checksum completed, or the segments of a TCP
// super-packet with their headers and checksums fixed up.
class GsoSplitter {
 public:
  // False for a packet that cannot be handled (it is then dropped).
  bool Start(const VirtioNetHdr& hdr, std::span<uint8_t> packet);
  bool Done() const { return next_ >= count_; }
  // Writes the next packet to out; returns its length, 0 when out is too small.
  size_t Next(uint8_t* out, size_t cap);

 private:
  std::span<uint8_t> packet_;
  bool segmented_ = false;
  bool v6_ = false;
  size_t headers_ = 0, ipHeader_ = 0, mss_ = 0, payload_ = 0;
  size_t next_ = 0, count_ = 0;
};

// Merges consecutive segments of TCP flows into super-packets ready for the device.
// Packets go in one by one; finished packets (header + IP packet) come out through Emit.
class TcpCoalescer {
 public:
  static constexpr size_t kSlots = 8;
  // Receives each finished packet: the virtio header followed by the IP packet.
  using Emit = std::function<void(std::span<const uint8_t>)>;

  TcpCoalescer();
  // Takes one plain IP packet: it joins an open run of its flow, starts one, or (not
  // a plain TCP segment) is emitted as it is.
  void Add(std::span<const uint8_t> packet, const Emit& emit);
  // Emits every open run.
  void Flush(const Emit& emit);

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;  // virtio header + merged packet (uninitialised)
    size_t len = 0;            // bytes of the IP packet in buf, 0 = free
    size_t ipHeader = 0, tcpHeader = 0, mss = 0, segments = 0;
    uint32_t nextSeq = 0;
    bool v6 = false;
    bool closed = false;  // the last segment was short or pushed: nothing may follow
    uint64_t age = 0;
  };
  void Emit1(Slot& s, const Emit& emit);
  std::array<Slot, kSlots> slots_;
  uint64_t clock_ = 0;
};

}  // namespace tavrin::wg
