// The four WireGuard message formats and the protocol's constants.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wg/primitives.h"

namespace tavrin::wg {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

enum class MessageType : uint32_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr size_t kTimestampSize = 12;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

struct InitiationMessage {
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, kKeySize + kTagSize> encryptedStatic{};
  std::array<uint8_t, kTimestampSize + kTagSize> encryptedTimestamp{};
  MacValue mac1{};
  MacValue mac2{};
};

struct ResponseMessage {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, kTagSize> encryptedNothing{};
  MacValue mac1{};
  MacValue mac2{};
};

struct CookieReplyMessage {
  uint32_t receiver = 0;
  std::array<uint8_t, kXNonceSize> nonce{};
  std::array<uint8_t, kMacSize + kTagSize> encryptedCookie{};
};

// The type of a datagram when its header and length fit one of the four formats.
std::optional<MessageType> ClassifyMessage(Bytes datagram);

bool ParseInitiation(Bytes in, InitiationMessage& out);
bool ParseResponse(Bytes in, ResponseMessage& out);
bool ParseCookieReply(Bytes in, CookieReplyMessage& out);

void Serialize(const InitiationMessage& m, std::array<uint8_t, kInitiationSize>& out);
void Serialize(const ResponseMessage& m, std::array<uint8_t, kResponseSize>& out);
void Serialize(const CookieReplyMessage& m, std::array<uint8_t, kCookieReplySize>& out);

// The transport header: type 4, receiver index, counter (little-endian).
void WriteTransportHeader(uint8_t* out, uint32_t receiver, uint64_t counter);
uint32_t TransportReceiver(const uint8_t* datagram);
uint64_t TransportCounter(const uint8_t* datagram);

// TAI64N of a wall-clock time: big-endian seconds since 1970 + 2^62 + 10, then
// big-endian nanoseconds, lowered to a multiple of 2^24 ns so the stamp does not
// reveal the exact clock.
std::array<uint8_t, kTimestampSize> Tai64n(std::chrono::system_clock::time_point t);

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace tavrin::wg
