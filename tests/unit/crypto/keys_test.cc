/*
 * Tests X25519 key handling against fixed vectors. It covers key pairs derived from private keys
 * and shared secrets computed from both sides. It checks that clamping happens only inside the
 * scalar multiplication, while the stored private key keeps its bytes. It also covers random pair
 * generation and base64 key parsing with its exact error messages.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace tavrin::crypto {
namespace {

// Builds a Key from hex. value() ends the test on bad hex, and each literal here has 64 digits,
// which fill all 32 bytes.
Key K(std::string_view hex) {
  auto raw = HexDecode(hex).value();
  Key k;
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

// RFC 7748, section 6.1.
const Key kAlicePriv = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key kAlicePub = K("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key kBobPriv = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Key kBobPub = K("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const Key kShared = K("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// Derivation must reproduce both public keys. Each side's private key combined with the other's
// public key must give the same shared secret.
TEST(Keys, X25519Vectors) {
  auto alice = KeyPairFromPrivate(kAlicePriv).value();
  auto bob = KeyPairFromPrivate(kBobPriv).value();
  EXPECT_EQ(alice.PublicKey, kAlicePub);
  EXPECT_EQ(bob.PublicKey, kBobPub);
  // Alice's key has the low bits of its first byte set: it is kept as given, not clamped.
  EXPECT_EQ(alice.PrivateKey, kAlicePriv);
  EXPECT_EQ(X25519(kAlicePriv, kBobPub).value(), kShared);
  EXPECT_EQ(X25519(kBobPriv, kAlicePub).value(), kShared);
  // RFC 7748, section 5.2: an unclamped scalar against an arbitrary point.
  EXPECT_EQ(X25519(K("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                   K("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                .value(),
            K("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  // A small-order peer key would give an all-zero secret.
  EXPECT_FALSE(X25519(kAlicePriv, Key{}));
}

// Worked bytes: 0xff & 248 gives 0xf8 for the first byte, and 0xff & 127 | 64 gives 0x7f for the
// last. Equal public keys from the raw and the clamped input show that derivation clamps a copy.
TEST(Keys, ClampingHappensOnlyInsideX25519) {
  Key raw;
  raw.fill(0xff);
  Key clamped = raw;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  auto a = KeyPairFromPrivate(raw).value();
  EXPECT_EQ(a.PrivateKey, raw);
  EXPECT_EQ(a.PublicKey, KeyPairFromPrivate(clamped).value().PublicKey);
}

TEST(Keys, GenerateKeyPair) {
  std::set<Key> seen;
  bool unclamped = false;
  for (int i = 0; i < 64; ++i) {
    auto pair = GenerateKeyPair().value();
    EXPECT_EQ(pair.PublicKey, KeyPairFromPrivate(pair.PrivateKey).value().PublicKey);
    seen.insert(pair.PrivateKey);
    // Flags a key that is not in clamped form: any of the low three bits of byte 0 set, or the top
    // two bits of byte 31 other than 01. All 64 draws looking clamped would have a chance of
    // (1/32)^64.
    if ((pair.PrivateKey[0] & 7) || (pair.PrivateKey[31] & 0xc0) != 0x40) unclamped = true;
  }
  EXPECT_EQ(seen.size(), 64u);
  // Random bytes stored as read look clamped by chance with probability 1/32 each.
  EXPECT_TRUE(unclamped);
}

// A 44-character encoding cut to 43 leaves three characters after ten full four-character groups,
// so the error points at byte 40. An empty string decodes to zero bytes and fails the length check
// instead.
TEST(Keys, ParseBase64Key) {
  std::string alice = Base64Encode(kAlicePriv);
  EXPECT_EQ(ParseBase64Key(alice).value(), kAlicePriv);
  std::vector<uint8_t> short31(31, 7);
  struct Case {
    std::string text, message;
  } cases[] = {
      {alice.substr(0, 43), "invalid base64: illegal base64 data at input byte 40"},
      {"#" + alice.substr(1), "invalid base64: illegal base64 data at input byte 0"},
      {Base64Encode(short31), "invalid key length: got 31, want 32"},
      {"", "invalid key length: got 0, want 32"},
      {Base64Encode(std::vector<uint8_t>(33, 1)), "invalid key length: got 33, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseBase64Key(c.text);
    // ASSERT stops the test before error() is read on a success.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavrin::crypto
