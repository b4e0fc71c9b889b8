/*
 * Tests the disco layer: KeyHash over a node key's base64 text, decodeKey, and sharedDiscoKey,
 * which both sides of a pair derive equally and which refuses low-order points. It also tests
 * encodeDisco, which writes a fixed 72-byte frame; parseDisco, which checks magic, length, version
 * and type in that order; and verifyDisco, which checks the frame against the pair key. rttFrom
 * turns a pong's echo into a round trip that is never negative. Frames are built from fixed keys
 * and times, so the expected bytes are exact.
 */
#include "magicsock/disco.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/keys.h"

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;

// value() throws on bad hex; it is used here only with 64-digit strings, giving 32 bytes.
crypto::Key KeyHex(std::string_view hex) {
  auto b = HexDecode(hex).value();
  crypto::Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// RFC 7748 section 6.1: Alice's and Bob's X25519 keys.
const crypto::Key kAlicePrivate = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const crypto::Key kBobPrivate = KeyHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// Base64 public keys matching the private keys above; the symmetric derivation test depends on
// that pairing.
constexpr std::string_view kAliceNodeKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kBobNodeKey = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// Any failure to decode or derive throws through value() and fails the calling test.
DiscoKey PairKey(const crypto::Key& ours, std::string_view theirs) {
  return sharedDiscoKey(ours, decodeKey(theirs).value()).value();
}

TEST(Disco, KeyHashIsOverTheBase64Text) {
  EXPECT_EQ(HexEncode(KeyHash(kAliceNodeKey)), "6d33ca1fdc181eee");
  // The text, not the decoded key: the same 32 bytes in another spelling name another node.
  EXPECT_NE(KeyHash(kAliceNodeKey), KeyHash("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"));
}

TEST(Disco, DecodeKey) {
  struct Case {
    std::string text;
    std::string want;  // hex of the key, or the error
  } cases[] = {
      {std::string(kAliceNodeKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm!=", "invalid base64 key: illegal base64 data at input byte 42"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==", "key is 31 bytes, want 32"},
      {"", "key is 0 bytes, want 32"},
  };
  for (const auto& c : cases) {
    auto got = decodeKey(c.text);
    // One string holds either the key's hex or the error, so one comparison covers both outcomes.
    EXPECT_EQ(got ? HexEncode(*got) : got.error().message(), c.want) << c.text;
  }
}

TEST(Disco, BothNodesOfAPairDeriveTheSameKey) {
  DiscoKey alice = PairKey(kAlicePrivate, kBobNodeKey);
  // SHA-256 over the label and RFC 7748's shared secret: every node of a mesh must agree on it.
  EXPECT_EQ(HexEncode(alice), "383b45611c9a903d4e76fdae21157c567623dcc9dd7cd17e97eee7eff9bab2d9");
  // Bob uses his private key and Alice's node key and gets the same key; this is what lets either
  // side verify the other's frames.
  EXPECT_EQ(PairKey(kBobPrivate, kAliceNodeKey), alice);

  auto carol = crypto::GenerateKeyPair().value();
  // A third party's key with Bob gives a different pair key, so each pair has its own key.
  EXPECT_NE(sharedDiscoKey(carol.PrivateKey, decodeKey(kBobNodeKey).value()).value(), alice);
}

TEST(Disco, LowOrderPeerKeysAreRefused) {
  // Points of small order give an all-zero secret whatever our private key.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : points) {
    // The private key does not matter here: every listed point must be refused before any key is
    // derived.
    auto got = sharedDiscoKey(kAlicePrivate, KeyHex(p));
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(got.error().message().starts_with("disco key agreement failed: ")) << got.error().message();
  }
}

TEST(Disco, FrameLayoutIsFixed) {
  // Fixed inputs give fixed bytes, so any change to the layout, to the byte order or to the key
  // derivation changes the expected hex.
  DiscoFrame f = encodeDisco(kAliceNodeKey, DiscoType::Pong, 1767225600123456789, 1767225600000000000,
                             PairKey(kAlicePrivate, kBobNodeKey));
  EXPECT_EQ(HexEncode(f),
            "44495343010200006d33ca1fdc181eee18867251f555cd1518867251edfa00000000000000000000"
            "7e284c466ccb048a93f8a8daf01fc50f3f5a1f55d73a016f8970f0f024e1bc1d");
}

TEST(Disco, PingAndPongRoundTrip) {
  DiscoKey key = PairKey(kAlicePrivate, kBobNodeKey);
  struct Case {
    DiscoType type;
    uint64_t sendTime, echo;
  } cases[] = {
      {DiscoType::Ping, 1767225600123456789, 0},
      {DiscoType::Pong, 1767225600223456789, 1767225600123456789},
      {DiscoType::Pong, ~uint64_t{0}, ~uint64_t{0} - 1},
  };
  for (const auto& c : cases) {
    DiscoFrame f = encodeDisco(kAliceNodeKey, c.type, c.sendTime, c.echo, key);
    EXPECT_TRUE(isDiscoFrame(f));
    auto h = parseDisco(f);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->sender, KeyHash(kAliceNodeKey));
    EXPECT_EQ(h->sendTime, c.sendTime);
    EXPECT_EQ(h->echo, c.echo);
    // Bob checks with the key he derives on his side.
    EXPECT_TRUE(verifyDisco(f, PairKey(kBobPrivate, kAliceNodeKey)));
  }
}

TEST(Disco, AnyChangedByteIsRefused) {
  DiscoKey key = PairKey(kAlicePrivate, kBobNodeKey);
  const DiscoFrame good = encodeDisco(kAliceNodeKey, DiscoType::Ping, 1767225600123456789, 0, key);
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      DiscoFrame f = good;
      f[i] ^= flip;
      // Each flip must be caught by parsing or by authentication; no frame may pass both.
      bool accepted = parseDisco(f) && verifyDisco(f, key);
      EXPECT_FALSE(accepted) << "byte " << i << " xor " << int(flip);
    }
  }
}

TEST(Disco, ASignatureUnderAnotherPairsKeyIsRefused) {
  auto carol = crypto::GenerateKeyPair().value();
  std::string carolNodeKey = Base64Encode(carol.PublicKey);
  // Carol, a member of the mesh, signs as Alice with her own pair key towards Bob.
  DiscoKey carolBob = sharedDiscoKey(carol.PrivateKey, decodeKey(kBobNodeKey).value()).value();
  DiscoFrame forged = encodeDisco(kAliceNodeKey, DiscoType::Ping, 1, 0, carolBob);
  // The forged frame is well formed; only the key check can refuse it.
  ASSERT_TRUE(parseDisco(forged));
  auto got = verifyDisco(forged, PairKey(kBobPrivate, kAliceNodeKey));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "magicsock: disco authentication failed");
  // The same key is accepted when the frame names Carol and Bob uses the key he holds for Carol,
  // so the sender named in the frame decides which key must check it.
  EXPECT_TRUE(verifyDisco(encodeDisco(carolNodeKey, DiscoType::Ping, 1, 0, carolBob), PairKey(kBobPrivate, carolNodeKey)));
}

TEST(Disco, ParseChecksInOrder) {
  const DiscoFrame good = encodeDisco(kAliceNodeKey, DiscoType::Ping, 1, 0, PairKey(kAlicePrivate, kBobNodeKey));
  // Copies the good frame, truncates it or pads it with zeros to size, then overwrites the given
  // bytes.
  auto edit = [&](size_t size, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    std::vector<uint8_t> f(good.begin(), good.end());
    f.resize(size);
    for (auto [at, v] : bytes) f[at] = v;
    return f;
  };
  const std::string notDisco = "magicsock: not a disco frame";
  const std::string malformed = "magicsock: malformed disco frame";
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string want;
  } cases[] = {
      {"empty", {}, notDisco},
      {"three bytes of the magic", edit(3, {}), notDisco},
      {"magic in lower case", edit(72, {{0, 'd'}}), notDisco},
      {"STUN request", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, notDisco},
      {"the magic alone", edit(4, {}), malformed},
      {"71 bytes", edit(71, {}), malformed},
      {"73 bytes", edit(73, {}), malformed},
      {"length before version", edit(71, {{4, 2}}), malformed},
      {"version 2", edit(72, {{4, 2}}), "magicsock: disco version 2 unsupported"},
      {"version 0", edit(72, {{4, 0}}), "magicsock: disco version 0 unsupported"},
      {"version before type", edit(72, {{4, 2}, {5, 9}}), "magicsock: disco version 2 unsupported"},
      {"type 0", edit(72, {{5, 0}}), malformed},
      {"type 3", edit(72, {{5, 3}}), malformed},
  };
  for (const auto& c : cases) {
    auto got = parseDisco(c.frame);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // Only frames starting with the magic are kept from WireGuard.
    EXPECT_EQ(isDiscoFrame(c.frame), c.want != notDisco) << c.name;
  }
}

TEST(Disco, VerifyRefusesOtherLengths) {
  DiscoKey key = PairKey(kAlicePrivate, kBobNodeKey);
  const DiscoFrame good = encodeDisco(kAliceNodeKey, DiscoType::Ping, 1, 0, key);
  // verifyDisco checks the length itself, not relying on parseDisco having run first.
  for (size_t size : {size_t{0}, size_t{40}, size_t{71}, size_t{73}}) {
    std::vector<uint8_t> f(good.begin(), good.end());
    f.resize(size);
    auto got = verifyDisco(f, key);
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().message(), "magicsock: malformed disco frame") << size;
  }
}

TEST(Disco, RoundTripFromEcho) {
  constexpr uint64_t now = 1767225600500000000;
  struct Case {
    const char* name;
    uint64_t echo;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"echo of a pong", now - 1'500'000, 1500us},
      {"echo 0 (a ping)", 0, 0ns},
      {"echo negative when read signed", uint64_t{1} << 63, 0ns},
      {"clock stepped back", now + 1, 0ns},
      {"same instant", now, 0ns},
  };
  // The round trip is now minus echo, or 0 when echo is 0, lies ahead of now, or has its top bit
  // set; for example, now minus 1,500,000 ns gives 1500us.
  for (const auto& c : cases) EXPECT_EQ(rttFrom(c.echo, now), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin::magicsock
