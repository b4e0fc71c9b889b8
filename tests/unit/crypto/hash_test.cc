/*
 * Checks the hashing helpers against fixed expected values. SHA-256 and HMAC-SHA-256 digests are
 * hex-encoded and compared as strings, and ConstantTimeEqual is tried on equal inputs, differing
 * inputs and inputs of different length.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tavrin::crypto {
namespace {

TEST(Hash, KnownDigests) {
  // Twenty bytes of 0x0b, the key for the first HMAC case.
  std::vector<uint8_t> key20(20, 0x0b);
  struct Case {
    Digest got;
    std::string want;
  } cases[] = {
      {SHA256(AsBytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {SHA256(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // RFC 4231 cases 1 and 2.
      {HMACSHA256(key20, AsBytes("Hi There")), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HMACSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HMACSHA256(AsBytes(""), AsBytes("")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The expected strings are compared exactly, so HexEncode must produce lowercase digits.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.got), c.want);
}

TEST(Hash, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"sha256:abc", "sha256:abc", true},
      {"sha256:abc", "sha256:abd", false},
      {"sha256:abc", "sha256:ab", false},
      {"", "x", false},
  };
  // The streamed pair names the failing case. A length difference alone, as in abc against ab,
  // must give false.
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(AsBytes(c.a), AsBytes(c.b)), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tavrin::crypto
