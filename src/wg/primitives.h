// The cryptographic primitives of the WireGuard protocol, over OpenSSL and libsodium:
// BLAKE2s hashing and MACs, HMAC-BLAKE2s and its KDF, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace tavrin::wg {

constexpr size_t kKeySize = 32;
constexpr size_t kHashSize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kMacSize = 16;
constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using HashValue = std::array<uint8_t, kHashSize>;
using MacValue = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// HASH: BLAKE2s-256 over the concatenation of the parts.
HashValue Blake2s(std::initializer_list<Bytes> parts);
// MAC: keyed BLAKE2s with a 16-byte output (key of 1..32 bytes).
MacValue Blake2sMac(Bytes key, Bytes data);
// HMAC-BLAKE2s-256.
HashValue HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n: fills out.size() (1..3) keys from the chaining key and the input.
void Kdf(const Key& chaining, Bytes input, std::initializer_list<Key*> out);

// A fresh clamped X25519 private key.
Key NewPrivateKey();
Key PublicKeyOf(const Key& privateKey);
// DH; false when the result is all zeros (a low-order public key).
bool X25519(Key& shared, const Key& privateKey, const Key& publicKey);

// ChaCha20-Poly1305 with the 96-bit nonce 4 zero bytes || counter (little-endian).
// Seal writes plaintext.size() + kTagSize bytes to out (may equal the plaintext's memory).
void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
// Open reads ciphertext (with tag) and writes ciphertext.size() - kTagSize bytes to out
// (may equal the ciphertext's memory); false when authentication fails.
bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

// AeadSeal and AeadOpen leave no key behind in the cipher contexts the calling thread keeps.
// Whether those contexts could still seal or open with key without being given it (for tests
// of key erasure).
bool AeadContextsHoldKey(const Key& key);

// ChaCha20-Poly1305 under one key set into a cipher context of its own once: how the data path
// seals or opens packet after packet. Not for concurrent use. Wipe (also run on destruction)
// re-keys the context with zeros, so the key lives in it no longer than the object's owner
// wants it.
class AeadKey {
 public:
  AeadKey(const Key& key, bool encrypt);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // As AeadSeal and AeadOpen with this key.
  void Seal(uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
  bool Open(uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);
  void Wipe();

 private:
  ::evp_cipher_ctx_st* ctx_;
  bool encrypt_;
};

void XAeadSeal(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad, uint8_t* out);
bool XAeadOpen(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
               Bytes ad, uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
bool ConstantTimeEqual(Bytes a, Bytes b);
void SecureZero(std::span<uint8_t> data);
template <size_t N>
void SecureZero(std::array<uint8_t, N>& a) {
  SecureZero(std::span<uint8_t>(a));
}
bool IsZero(Bytes data);

}  // namespace tavrin::wg
