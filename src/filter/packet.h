// The few fields of an inbound IP packet that the access rules look at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::filter {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

struct PacketInfo {
  uint8_t proto = 0;
  uint32_t src = 0;  // IPv4, host byte order
  uint32_t dst = 0;
  uint16_t dstPort = 0;  // 0 for non-first fragments and protocols without ports
};

// Reads the fixed IPv4 header and, for TCP and UDP, the destination port right after it.
// Anything else (IPv6 included, short or malformed headers) yields nothing. Safe on any bytes.
std::optional<PacketInfo> parseIPv4(std::span<const uint8_t> pkt);

}  // namespace tavrin::filter
