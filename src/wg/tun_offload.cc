/*
 * Translates between plain IP packets and frames that carry a virtio-net header with GSO. On the
 * way in, GsoSplitter takes one frame through Start and then hands out MSS-sized TCP segments
 * through Next, rebuilding each segment's lengths, IPv4 ID, sequence number, flags and checksums.
 * On the way out, TcpCoalescer receives packets through Add and merges consecutive in-order
 * segments of a flow into one super-packet per slot, which Emit1 turns into a GSO frame for the
 * kernel to split. Flush emits what is still held. The checksum helpers keep an unfolded
 * ones'-complement sum in 64 bits and fold it only at the end.
 */
#include "wg/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace tavrin::wg {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

// Network byte order: the most significant byte comes first.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// The pseudo-header sum of a transport segment of `len` bytes.
uint64_t PseudoHeader(const uint8_t* ip, bool v6, uint8_t proto, size_t len) {
  // IPv6 source and destination addresses occupy bytes 8 to 39 and IPv4 addresses bytes 12 to 19.
  // The protocol and the segment length are added as plain words to the unfolded sum.
  uint64_t sum = v6 ? ChecksumAdd(0, {ip + 8, 32}) : ChecksumAdd(0, {ip + 12, 8});
  return sum + proto + len;
}

void SetIpv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  // The field is zeroed first so the old checksum is not part of the sum.
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {ip, ihl}))));
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* p) {
  // The header's 16-bit fields are little-endian and sit at offsets 2, 4, 6 and 8, after the flags
  // byte and the GSO type byte.
  auto le16 = [p](int i) { return static_cast<uint16_t>(p[i] | p[i + 1] << 8); };
  return {p[0], p[1], le16(2), le16(4), le16(6), le16(8)};
}

void VirtioNetHdr::Encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  for (auto [i, v] : {std::pair{2, hdrLen}, {4, gsoSize}, {6, csumStart}, {8, csumOffset}}) {
    p[i] = static_cast<uint8_t>(v);
    p[i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> d) {
  size_t i = 0;
  // Big-endian 16-bit words, four at a time.
  for (; i + 8 <= d.size(); i += 8) {
    uint64_t w;
    // memcpy allows unaligned data, and the byte swap orders the bytes so that each 16-bit field
    // of w is one network-order word.
    std::memcpy(&w, d.data() + i, 8);
    w = __builtin_bswap64(w);
    sum += (w >> 48) + ((w >> 32) & 0xffff) + ((w >> 16) & 0xffff) + (w & 0xffff);
  }
  for (; i + 2 <= d.size(); i += 2) sum += Get16(d.data() + i);
  // A trailing odd byte counts as the high byte of a zero-padded word, so bytes 12 34 56 sum to
  // 0x1234 + 0x5600 = 0x6834.
  if (i < d.size()) sum += uint64_t{d[i]} << 8;
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool SetTransportChecksum(std::span<uint8_t> p) {
  if (p.size() < 20) return false;
  bool v6 = (p[0] >> 4) == 6;
  // For IPv6, the next-header byte at offset 6 is taken as the transport protocol right after the
  // 40-byte header.
  size_t ihl = v6 ? 40 : static_cast<size_t>(p[0] & 15) * 4;
  uint8_t proto = v6 ? p[6] : p[9];
  if (p.size() < ihl + 8 || (proto != kProtoTcp && proto != kProtoUdp)) return false;
  // The checksum field is at offset 16 in a TCP header and at offset 6 in a UDP header.
  size_t off = ihl + (proto == kProtoTcp ? 16 : 6);
  if (off + 2 > p.size()) return false;
  size_t len = p.size() - ihl;
  Put16(p.data() + off, 0);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(PseudoHeader(p.data(), v6, proto, len), p.subspan(ihl))));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff.
  if (proto == kProtoUdp && c == 0) c = 0xffff;
  Put16(p.data() + off, c);
  return true;
}

bool GsoSplitter::Start(const VirtioNetHdr& h, std::span<uint8_t> p) {
  packet_ = p;
  next_ = 0;
  count_ = 0;
  segmented_ = false;
  if (p.empty()) return false;
  // The ECN bit does not change how the frame is split, so it is masked off before the type is
  // compared.
  uint8_t type = h.gsoType & ~VirtioNetHdr::kGsoEcn;
  if (type == VirtioNetHdr::kGsoNone) {
    if (h.flags & VirtioNetHdr::kNeedsCsum) {
      // The checksum field holds the pseudo-header sum; the rest is ours to add.
      size_t start = h.csumStart, field = size_t{h.csumStart} + h.csumOffset;
      if (field + 2 > p.size()) return false;
      // The sum from csumStart to the end already includes the pseudo-header sum the kernel left
      // in the field, so its complement is the finished checksum.
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.subspan(start))));
      Put16(p.data() + field, c);
    }
    count_ = 1;
    return true;
  }
  if (type != VirtioNetHdr::kGsoTcpV4 && type != VirtioNetHdr::kGsoTcpV6) return false;
  v6_ = type == VirtioNetHdr::kGsoTcpV6;
  if (p.size() < 20 || (p[0] >> 4) != (v6_ ? 6 : 4)) return false;
  ipHeader_ = v6_ ? 40 : static_cast<size_t>(p[0] & 15) * 4;
  if (p.size() < ipHeader_ + 20 || (v6_ ? p[6] : p[9]) != kProtoTcp) return false;
  // The TCP data offset is the top nibble of byte 12, counted in 32-bit words.
  size_t tcp = static_cast<size_t>(p[ipHeader_ + 12] >> 4) * 4;
  headers_ = ipHeader_ + tcp;
  if (tcp < 20 || p.size() < headers_ || h.gsoSize == 0) return false;
  mss_ = h.gsoSize;
  payload_ = p.size() - headers_;
  // For example, a payload of 4000 bytes with an MSS of 1448 gives 3 segments carrying 1448, 1448
  // and 1104 bytes. An empty payload still gives one segment that is only headers.
  count_ = std::max<size_t>(1, (payload_ + mss_ - 1) / mss_);
  segmented_ = true;
  return true;
}

size_t GsoSplitter::Next(uint8_t* out, size_t cap) {
  if (Done()) return 0;
  if (!segmented_) {
    if (packet_.size() > cap) return 0;
    std::memcpy(out, packet_.data(), packet_.size());
    next_++;
    return packet_.size();
  }
  size_t first = next_ * mss_;
  // The inner min keeps the subtraction from wrapping when first is past the payload, which
  // happens when the payload is empty.
  size_t chunk = std::min(mss_, payload_ - std::min(payload_, first));
  size_t len = headers_ + chunk;
  if (len > cap) return 0;
  std::memcpy(out, packet_.data(), headers_);
  std::memcpy(out + headers_, packet_.data() + headers_ + first, chunk);
  if (v6_) {
    Put16(out + 4, static_cast<uint16_t>(len - 40));
  } else {
    Put16(out + 2, static_cast<uint16_t>(len));
    // Segment k takes the original IPv4 identification plus k, and its header checksum is
    // recomputed.
    Put16(out + 4, static_cast<uint16_t>(Get16(packet_.data() + 4) + next_));
    SetIpv4HeaderChecksum(out, ipHeader_);
  }
  uint8_t* tcp = out + ipHeader_;
  // The sequence number advances by the payload offset, so the third segment of the example above
  // starts at seq + 2896.
  Put32(tcp + 4, Get32(tcp + 4) + static_cast<uint32_t>(first));
  bool last = next_ + 1 == count_;
  // FIN and PSH belong to the last segment only, CWR to the first.
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (next_ > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
  // The copied checksum is zeroed before the full TCP checksum, pseudo-header included, is
  // computed.
  Put16(tcp + 16, 0);
  uint64_t sum = PseudoHeader(out, v6_, kProtoTcp, len - ipHeader_);
  Put16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, {tcp, len - ipHeader_}))));
  next_++;
  return len;
}

TcpCoalescer::TcpCoalescer() {
  // Each slot holds a virtio-net header followed by an IP packet of up to 65535 bytes.
  for (auto& s : slots_) s.buf.reset(new uint8_t[kVirtioNetHdrSize + 65535]);
}

namespace {

// A plain TCP segment with data that may be merged: no IP options or fragments, only the
// ACK and PSH flags.
bool Mergeable(std::span<const uint8_t> p, bool& v6, size_t& ipHeader, size_t& tcpHeader) {
  // Requires a payload. IPv4 packets must have no options and must not be fragments. The only TCP
  // flags allowed are ACK, optionally with PSH.
  if (p.size() < 40) return false;
  v6 = (p[0] >> 4) == 6;
  if (v6) {
    if (p[6] != kProtoTcp || p.size() < 60) return false;
    ipHeader = 40;
  } else {
    if ((p[0] >> 4) != 4 || (p[0] & 15) != 5 || p[9] != kProtoTcp) return false;
    if ((Get16(p.data() + 6) & 0x3fff) != 0) return false;  // MF or a fragment offset
    ipHeader = 20;
  }
  tcpHeader = static_cast<size_t>(p[ipHeader + 12] >> 4) * 4;
  uint8_t flags = p[ipHeader + 13];
  if (tcpHeader < 20 || p.size() <= ipHeader + tcpHeader) return false;
  return (flags & ~kTcpPsh) == kTcpAck;
}

}  // namespace

void TcpCoalescer::Add(std::span<const uint8_t> p, const Emit& emit) {
  bool v6;
  size_t ipHeader, tcpHeader;
  if (!Mergeable(p, v6, ipHeader, tcpHeader)) {
    // It may belong to an open run (a FIN after data): the run goes first.
    Flush(emit);
    // The scratch buffer is reused for each packet on this thread.
    thread_local std::vector<uint8_t> one;
    one.resize(kVirtioNetHdrSize + p.size());
    VirtioNetHdr{}.Encode(one.data());
    std::memcpy(one.data() + kVirtioNetHdrSize, p.data(), p.size());
    emit(one);
    return;
  }
  const size_t headers = ipHeader + tcpHeader;
  const size_t payload = p.size() - headers;
  const uint8_t* tcp = p.data() + ipHeader;
  const uint32_t seq = Get32(tcp + 4);
  // Looks for the slot that holds this flow's run; the header sizes must match before any field is
  // compared.
  for (Slot& s : slots_) {
    if (s.len == 0 || s.v6 != v6 || s.ipHeader != ipHeader || s.tcpHeader != tcpHeader) continue;
    const uint8_t* m = s.buf.get() + kVirtioNetHdrSize;
    // Same addresses and ports, and the same IP fields that GRO keeps equal.
    bool same = v6 ? std::memcmp(m, p.data(), 4) == 0 && m[7] == p[7] && std::memcmp(m + 8, p.data() + 8, 32) == 0
                   : m[1] == p[1] && m[8] == p[8] && Get16(m + 6) == Get16(p.data() + 6) &&
                         std::memcmp(m + 12, p.data() + 12, 8) == 0;
    const uint8_t* mt = m + ipHeader;
    // The first four TCP bytes are the two ports.
    same = same && std::memcmp(mt, tcp, 4) == 0;
    if (!same) continue;
    // The flow's run: extend it when this is the next in-order full segment.
    bool fits = !s.closed && seq == s.nextSeq && payload <= s.mss && s.len + payload <= 65535 &&
                std::memcmp(mt + 8, tcp + 8, 4) == 0 &&                       // ack
                (mt[12] == tcp[12]) && ((mt[13] ^ tcp[13]) & ~kTcpPsh) == 0 &&  // flags
                std::memcmp(mt + 14, tcp + 14, 2) == 0 &&                     // window
                std::memcmp(mt + 20, tcp + 20, tcpHeader - 20) == 0;          // options
    if (fits) {
      std::memcpy(s.buf.get() + kVirtioNetHdrSize + s.len, p.data() + headers, payload);
      s.len += payload;
      s.segments++;
      s.nextSeq += static_cast<uint32_t>(payload);
      // A PSH on any merged segment is carried by the run's header.
      if (tcp[13] & kTcpPsh) s.buf[kVirtioNetHdrSize + ipHeader + 13] |= kTcpPsh;
      // A short segment or a PSH ends the run: further segments start a new one.
      s.closed = payload < s.mss || (tcp[13] & kTcpPsh);
      return;
    }
    Emit1(s, emit);  // keeps the flow's order: what came before goes first
    break;
  }
  Slot* slot = nullptr;
  for (Slot& s : slots_)
    if (s.len == 0) slot = &s;
  if (!slot) {
    // With no slot free, the oldest run is emitted and its slot reused.
    slot = &*std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.age < b.age; });
    Emit1(*slot, emit);
  }
  Slot& s = *slot;
  std::memcpy(s.buf.get() + kVirtioNetHdrSize, p.data(), p.size());
  s.len = p.size();
  s.ipHeader = ipHeader;
  s.tcpHeader = tcpHeader;
  // The first segment's payload size becomes the MSS the kernel will split the run at.
  s.mss = payload;
  s.segments = 1;
  s.nextSeq = seq + static_cast<uint32_t>(payload);
  s.v6 = v6;
  s.closed = (tcp[13] & kTcpPsh) != 0;
  // clock_ only increases, so age orders runs by when they began.
  s.age = ++clock_;
}

void TcpCoalescer::Emit1(Slot& s, const Emit& emit) {
  if (s.len == 0) return;
  uint8_t* ip = s.buf.get() + kVirtioNetHdrSize;
  VirtioNetHdr h;
  // A single-segment run goes out unchanged behind a header with the default fields.
  if (s.segments > 1) {
    if (s.v6) {
      Put16(ip + 4, static_cast<uint16_t>(s.len - 40));
    } else {
      Put16(ip + 2, static_cast<uint16_t>(s.len));
      SetIpv4HeaderChecksum(ip, s.ipHeader);
    }
    // The kernel completes the checksum from the pseudo-header sum in the field.
    uint8_t* tcp = ip + s.ipHeader;
    // The field holds the folded pseudo-header sum, not complemented, for TCP header plus payload.
    // csumOffset 16 tells the kernel where the field is.
    Put16(tcp + 16, ChecksumFold(PseudoHeader(ip, s.v6, kProtoTcp, s.len - s.ipHeader)));
    h.flags = VirtioNetHdr::kNeedsCsum;
    h.gsoType = s.v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
    h.hdrLen = static_cast<uint16_t>(s.ipHeader + s.tcpHeader);
    h.gsoSize = static_cast<uint16_t>(s.mss);
    h.csumStart = static_cast<uint16_t>(s.ipHeader);
    h.csumOffset = 16;
  }
  // The header goes into the room reserved in front of the packet, so the frame is sent from the
  // slot's buffer in one piece.
  h.Encode(s.buf.get());
  emit({s.buf.get(), kVirtioNetHdrSize + s.len});
  // A length of zero marks the slot as free.
  s.len = 0;
}

void TcpCoalescer::Flush(const Emit& emit) {
  // Oldest first, so runs leave in the order they began.
  std::array<Slot*, kSlots> order;
  for (size_t i = 0; i < kSlots; i++) order[i] = &slots_[i];
  // Sorts the pointers by age, so the slots themselves stay where they are.
  std::sort(order.begin(), order.end(), [](Slot* a, Slot* b) { return a->age < b->age; });
  for (Slot* s : order) Emit1(*s, emit);
}

}  // namespace tavrin::wg
