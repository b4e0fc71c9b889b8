/*
 * Builds and checks fixed-size disco ping and pong frames. encodeDisco lays out the header and
 * appends an HMAC-SHA256 of its first 40 bytes, keyed with what sharedDiscoKey derives from one
 * side's private key and the other's public key. isDiscoFrame tells these frames from other
 * datagrams by their magic. parseDisco reads the fields without checking the MAC, which is
 * verifyDisco's job. rttFrom turns an echoed send time into a round-trip time.
 */
#include "magicsock/disco.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "magicsock/wire.h"

namespace tavrin::magicsock {

namespace {

constexpr std::string_view kMagic = "DISC";
constexpr uint8_t kVersion = 1;
constexpr size_t kSignedSize = 40;
// Names the protocol and its version; every node of a mesh must use the same label.
constexpr std::string_view kKeyLabel = "tavrin-disco-v1";
static_assert(kKeyLabel.size() == 15);

const Error& errNotDisco() {
  static const Error e = Error::Sentinel("magicsock: not a disco frame");
  return e;
}
const Error& errMalformed() {
  static const Error e = Error::Sentinel("magicsock: malformed disco frame");
  return e;
}
const Error& errAuth() {
  static const Error e = Error::Sentinel("magicsock: disco authentication failed");
  return e;
}

crypto::Digest frameMAC(std::span<const uint8_t> frame, const DiscoKey& key) {
  return crypto::HMACSHA256(key, frame.first(kSignedSize));
}

}  // namespace

// Checks only the four leading magic bytes; a datagram shorter than that is never disco, and size
// and version are left to parseDisco.
bool isDiscoFrame(std::span<const uint8_t> datagram) {
  return datagram.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), datagram.begin());
}

Result<crypto::Key> decodeKey(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail(Errorf("invalid base64 key: %w", raw.error()));
  if (raw->size() != 32) return Fail(Format("key is %d bytes, want 32", raw->size()));
  crypto::Key key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<DiscoKey> sharedDiscoKey(const crypto::Key& privateKey, const crypto::Key& peerPublic) {
  auto secret = crypto::X25519(privateKey, peerPublic);
  if (!secret) return Fail(Errorf("disco key agreement failed: %w", secret.error()));
  std::array<uint8_t, kKeyLabel.size() + 32> input;
  std::copy(kKeyLabel.begin(), kKeyLabel.end(), input.begin());
  // The hashed input is the 15-byte label followed by the 32-byte X25519 secret, 47 bytes in all;
  // X25519 gives both peers the same secret, so both derive the same key.
  std::copy(secret->begin(), secret->end(), input.begin() + kKeyLabel.size());
  return crypto::SHA256(input);
}

DiscoFrame encodeDisco(std::string_view nodeKey, DiscoType type, uint64_t sendTime, uint64_t echo,
                       const DiscoKey& key) {
  DiscoFrame f{};
  std::copy(kMagic.begin(), kMagic.end(), f.begin());
  f[4] = kVersion;
  f[5] = static_cast<uint8_t>(type);
  KeyHashBytes sender = KeyHash(nodeKey);
  // Bytes 6 and 7 stay zero from the value-initialised frame; the sender's key hash starts at byte
  // 8, the send time at 16 and the echo at 24.
  std::copy(sender.begin(), sender.end(), f.begin() + 8);
  wire::Put64(f.data() + 16, sendTime);
  wire::Put64(f.data() + 24, echo);
  crypto::Digest mac = frameMAC(f, key);
  std::copy(mac.begin(), mac.end(), f.begin() + kSignedSize);
  return f;
}

Result<DiscoHeader> parseDisco(std::span<const uint8_t> frame) {
  if (!isDiscoFrame(frame)) return Fail(errNotDisco());
  if (frame.size() != kDiscoFrameSize) return Fail(errMalformed());
  if (frame[4] != kVersion) return Fail(Format("magicsock: disco version %d unsupported", frame[4]));
  if (frame[5] != static_cast<uint8_t>(DiscoType::Ping) && frame[5] != static_cast<uint8_t>(DiscoType::Pong)) {
    return Fail(errMalformed());
  }
  DiscoHeader h{static_cast<DiscoType>(frame[5]), {}, wire::Get64(frame.data() + 16), wire::Get64(frame.data() + 24)};
  std::copy_n(frame.begin() + 8, h.sender.size(), h.sender.begin());
  return h;
}

Status verifyDisco(std::span<const uint8_t> frame, const DiscoKey& key) {
  if (frame.size() != kDiscoFrameSize) return Fail(errMalformed());
  crypto::Digest want = frameMAC(frame, key);
  // The comparison takes constant time and covers every byte after the signed part.
  if (!crypto::ConstantTimeEqual(want, frame.subspan(kSignedSize))) return Fail(errAuth());
  return {};
}

std::chrono::nanoseconds rttFrom(uint64_t echo, uint64_t nowUnixNanos) {
  // Zero means no echo, and an echo at or after now also gives zero; echo 1,000 and now 501,000
  // give 500,000 ns.
  if (echo == 0 || echo > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {};
  if (nowUnixNanos <= echo) return {};
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(
      nowUnixNanos - echo, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

}  // namespace tavrin::magicsock
