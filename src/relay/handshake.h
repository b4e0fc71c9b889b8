// The relay handshake: the node sends a hello with its node key and membership token, the
// server answers with its Curve25519 key and a random challenge, and the node proves that it
// holds the node key's private key with an HMAC keyed by their X25519 secret. No answer follows
// the proof: a refused node sees the connection close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/keys.h"

namespace tavrin::relay {

inline constexpr std::array<uint8_t, 4> kMagic = {'Q', 'R', 'L', 'Y'};
inline constexpr uint8_t kVersion = 3;
inline constexpr size_t kMaxKeyLength = 512;
inline constexpr size_t kMaxTokenLength = 1024;
inline constexpr size_t kChallengeSize = 4 + 1 + 32 + 32;
inline constexpr size_t kResponseSize = 4 + 1 + 32;

using Proof = std::array<uint8_t, 32>;
using Challenge = std::array<uint8_t, 32>;

extern const Error ErrNodeKeyProofFailed;  // "relay: node key proof failed"

// The node key must be 32 bytes of base64 and the public key of privateKey.
Status validateKeyPair(std::string_view nodeKey, const crypto::Key& privateKey);

// Message 1. Fails for a key of 0 or more than 512 bytes, then for a token over 1024 bytes.
Result<std::vector<uint8_t>> EncodeHello(std::string_view nodeKey, std::string_view token);

struct Hello {
  std::string NodeKey;
  std::string Token;
};
// The server's incremental reading of message 1 from the bytes received so far: a hello, or
// how many bytes it needs in all before it can say more (NeedBytes), or an error.
struct HelloParse {
  std::optional<Hello> hello;
  size_t NeedBytes = 0;
};
Result<HelloParse> ParseHello(std::span<const uint8_t> received);

// Message 2, both directions.
std::array<uint8_t, kChallengeSize> EncodeChallenge(const crypto::Key& serverKey, const Challenge& challenge);
struct ServerChallenge {
  crypto::Key ServerKey;
  Challenge Nonce;
};
Result<ServerChallenge> ParseChallenge(std::span<const uint8_t, kChallengeSize> msg);

// The proof from the node's side: X25519(privateKey, serverKey) keys the HMAC.
Result<Proof> handshakeMAC(std::string_view nodeKey, const crypto::Key& privateKey, const crypto::Key& serverKey,
                           const Challenge& challenge);
// The HMAC over the fixed label and the handshake's fields under an agreed secret; the server
// computes it from its own side of the X25519 exchange.
Proof ProofFromSecret(const crypto::Key& secret, std::string_view nodeKey, const crypto::Key& serverKey,
                      const Challenge& challenge);

// Message 3. A proof of another length than 32 bytes is refused.
Result<std::array<uint8_t, kResponseSize>> EncodeResponse(std::span<const uint8_t> proof);
// The proof carried by message 3, when its magic and version are right.
Result<Proof> ParseResponse(std::span<const uint8_t, kResponseSize> msg);

// The connection as the handshake needs it; each call may fail with the connection's error.
class HandshakeStream {
 public:
  virtual ~HandshakeStream() = default;
  // Writes all of data in one write.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Fills out entirely.
  virtual Status ReadFull(std::span<uint8_t> out) = 0;
};

// The node's side: key pair check, hello, challenge, proof. The caller closes the connection
// on failure.
Status WriteHandshake(HandshakeStream& conn, std::string_view nodeKey, std::string_view token,
                      const crypto::Key& privateKey);

}  // namespace tavrin::relay
