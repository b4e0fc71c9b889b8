// Frames after the handshake, both directions: type, 8-byte key hash, 16-bit length, payload.
// Packets name the destination when a node sends and the source when it receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "magicsock/key_hash.h"

namespace tavrin::relay {

using magicsock::KeyHash;
using magicsock::KeyHashBytes;

inline constexpr uint8_t kFramePacket = 1;
inline constexpr uint8_t kFrameKeepalive = 2;
inline constexpr size_t kFrameHeaderSize = 11;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxPayload;

using FrameHeader = std::array<uint8_t, kFrameHeaderSize>;

// A decoded frame; the spans point into the buffer it was read from.
struct Frame {
  uint8_t Type = 0;
  KeyHashBytes Hash{};
  std::span<const uint8_t> Payload;
  std::span<const uint8_t> Whole;
};

// The header of a packet frame; fails with "relay: payload too large" from 65,536 bytes on.
Result<FrameHeader> PacketHeader(const KeyHashBytes& to, size_t payloadSize);
// The 11-byte keepalive: type 2, a zero hash, no payload.
FrameHeader KeepaliveFrame();

// Bytes from a stream in, whole frames out, from one buffer that never grows: a reader fills
// Space() and Commit()s what it got, then takes frames with ReadFrame until none is complete.
// The type is not checked here; the reader decides what it handles.
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t capacity = 2 * kMaxFrameSize);
  // Where the next bytes from the stream go; never empty.
  std::span<uint8_t> Space();
  void Commit(size_t n);
  // The next complete frame, valid until the next Space() call; none until more bytes come.
  std::optional<Frame> ReadFrame();

 private:
  // Left uninitialised: only received bytes are ever read, and untouched pages cost nothing.
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
};

}  // namespace tavrin::relay
