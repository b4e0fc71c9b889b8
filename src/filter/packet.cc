/*
 * Pulls the protocol, the addresses and, for the first fragment of TCP or UDP, the destination
 * port from an IPv4 header. Big-endian fields are assembled byte by byte.
 */
#include "filter/packet.h"

namespace tavrin::filter {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<PacketInfo> parseIPv4(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4) return std::nullopt;
  // IHL counts 32-bit words: 0x45 gives 20 bytes.
  size_t hlen = size_t{pkt[0] & 0x0fu} * 4;
  if (hlen < 20 || hlen > pkt.size()) return std::nullopt;
  PacketInfo info;
  info.proto = pkt[9];
  info.src = be32(&pkt[12]);
  info.dst = be32(&pkt[16]);
  if (info.proto != kProtoTCP && info.proto != kProtoUDP) return info;
  // Only the first fragment carries the transport header.
  if ((be16(&pkt[6]) & 0x1fff) != 0) return info;
  // The destination port lies at hlen+2, so 4 bytes past the header are needed.
  if (pkt.size() < hlen + 4) return std::nullopt;
  info.dstPort = be16(&pkt[hlen + 2]);
  return info;
}

}  // namespace tavrin::filter
