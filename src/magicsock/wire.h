// Big-endian fields of the STUN and disco wire formats.
#pragma once

#include <cstdint>

namespace tavrin::magicsock::wire {

// Reads two bytes most significant first: bytes 0x12 0x34 give 0x1234.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Shifts each of the eight bytes in from the right, so p[0] ends up as the top byte of the result.
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void Put64(uint8_t* p, uint64_t v) {
  // Fills from the last byte backwards, taking v's low byte at each step, so p[0] receives the top
  // byte.
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace tavrin::magicsock::wire
