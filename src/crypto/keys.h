// X25519 key pairs: the node's identity keys and the Diffie-Hellman function over them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrin::crypto {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key PrivateKey;
  Key PublicKey;
};

// A private key of 32 random bytes, stored as read (the scalar is clamped only inside
// X25519), and its public key.
Result<KeyPair> GenerateKeyPair();
// The pair for a given private key: public = X25519(private, 9).
Result<KeyPair> KeyPairFromPrivate(const Key& private_key);
// 32 bytes in standard base64 with padding.
Result<Key> ParseBase64Key(std::string_view text);
// The shared secret of RFC 7748; fails for a peer key of small order (all-zero result).
Result<Key> X25519(const Key& private_key, const Key& peer_public_key);

}  // namespace tavrin::crypto
