// Disco frames: the authenticated pings and pongs that find and keep direct paths. A frame is
// 72 bytes in the clear, signed with HMAC-SHA256 under a key only the two nodes of a pair can
// derive from their X25519 keys.
//
//   0  "DISC"          16 send time (ns since 1970, big-endian)   40 HMAC over bytes 0..39
//   4  version 1       24 echo: 0 in a ping, the ping's send time in a pong
//   5  type            32 zero
//   6  zero
//   8  sender's key hash
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/keys.h"
#include "magicsock/key_hash.h"

namespace tavrin::magicsock {

inline constexpr size_t kDiscoFrameSize = 72;

using DiscoKey = std::array<uint8_t, 32>;
using DiscoFrame = std::array<uint8_t, kDiscoFrameSize>;

enum class DiscoType : uint8_t { Ping = 1, Pong = 2 };

// Starts with "DISC": never handed to WireGuard, whatever the rest holds.
bool isDiscoFrame(std::span<const uint8_t> datagram);

// A node key's base64 text as 32 bytes. Errors: "invalid base64 key: %w",
// "key is %d bytes, want 32".
Result<crypto::Key> decodeKey(std::string_view text);

// The pair's disco key: SHA-256 over a fixed 15-byte label and the X25519 secret of our
// private key and the peer's public key; both nodes of a pair get the same key. A low-order
// peer key (all-zero secret) fails with "disco key agreement failed: %w".
Result<DiscoKey> sharedDiscoKey(const crypto::Key& privateKey, const crypto::Key& peerPublic);

// A signed frame from nodeKey, our own node key's text.
DiscoFrame encodeDisco(std::string_view nodeKey, DiscoType type, uint64_t sendTime, uint64_t echo,
                       const DiscoKey& key);

struct DiscoHeader {
  DiscoType type;
  KeyHashBytes sender;
  uint64_t sendTime;
  uint64_t echo;
};

// The unauthenticated fields, which name the key to verify with. Checked in order:
// "magicsock: not a disco frame", "magicsock: malformed disco frame" (length),
// "magicsock: disco version %d unsupported", "magicsock: malformed disco frame" (type).
Result<DiscoHeader> parseDisco(std::span<const uint8_t> frame);

// The HMAC, compared in constant time. Errors: "magicsock: malformed disco frame",
// "magicsock: disco authentication failed".
Status verifyDisco(std::span<const uint8_t> frame, const DiscoKey& key);

// The round trip a pong's echo shows: now minus the echoed send time, both our own clock's
// Unix nanoseconds; 0 for a ping's echo (0 or, read as signed, negative) or a clock step back.
std::chrono::nanoseconds rttFrom(uint64_t echo, uint64_t nowUnixNanos);

}  // namespace tavrin::magicsock
