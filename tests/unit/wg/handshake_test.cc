// The handshake between an initiator and a responder in memory, and transport both ways.
#include <gtest/gtest.h>

#include "wg/noise.h"

namespace tavrin::wg {
namespace {

// The seed gives a repeatable key; the two masks then clamp it the way X25519 private keys are
// clamped. The low three bits of byte 0 are cleared, the top bit of byte 31 is cleared and bit 6
// of byte 31 is set. For seed 1, byte 0 goes from 1 to 0 and byte 31 stays 90.
Key FixedKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + 7 * i);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

StaticIdentity Identity(uint8_t seed) {
  StaticIdentity id;
  id.privateKey = FixedKey(seed);
  id.publicKey = PublicKeyOf(id.privateKey);
  return id;
}

// The two sides use the same preshared key; each side's remoteStatic and presharedKey are set
// before that side's Precompute runs.
struct Pair {
  StaticIdentity alice = Identity(1), bob = Identity(2);
  Handshake aliceSide, bobSide;  // alice's state about bob, bob's about alice
  Pair(const Key& psk = Key{}) {
    aliceSide.remoteStatic = bob.publicKey;
    bobSide.remoteStatic = alice.publicKey;
    aliceSide.presharedKey = bobSide.presharedKey = psk;
    EXPECT_TRUE(aliceSide.Precompute(alice));
    EXPECT_TRUE(bobSide.Precompute(bob));
  }
};

// A fixed instant, so the staleness tests can step exactly one second before or after it.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

// Runs the exchange; returns false at the first step that fails.
bool Exchange(Pair& p, std::chrono::system_clock::time_point when, SessionKeys& a, SessionKeys& b) {
  InitiationMessage init;
  // Alice's sender index is 11, and Bob's response must name it as its receiver.
  if (!CreateInitiation(p.alice, p.aliceSide, 11, when, init)) return false;
  std::array<uint8_t, kInitiationSize> wire;
  // Serializing and parsing the message again runs the wire format, not only the in-memory struct.
  Serialize(init, wire);
  InitiationMessage parsed;
  if (!ParseInitiation(wire, parsed)) return false;
  ConsumedInitiation c;
  // Bob learns the sender's static key from the message itself, so it must come out as Alice's
  // public key.
  if (!OpenInitiation(p.bob, parsed, c) || c.remoteStatic != p.alice.publicKey) return false;
  if (!AcceptInitiation(p.bobSide, c)) return false;
  ResponseMessage resp;
  if (!CreateResponse(p.bobSide, 22, resp) || resp.receiver != 11) return false;
  // Bob derives his keys once his response exists; false marks the responder and true the
  // initiator.
  b = DeriveSessionKeys(p.bobSide, false);
  if (!ConsumeResponse(p.alice, p.aliceSide, resp)) return false;
  a = DeriveSessionKeys(p.aliceSide, true);
  return true;
}

TEST(Handshake, BothSidesDeriveMatchingKeysAndCarryTransportBothWays) {
  // The exchange runs with the default Key{} and with a set preshared key.
  for (Key psk : {Key{}, FixedKey(9)}) {
    Pair p(psk);
    SessionKeys a, b;
    ASSERT_TRUE(Exchange(p, kT0, a, b));
    EXPECT_EQ(a.send, b.receive);
    EXPECT_EQ(a.receive, b.send);
    EXPECT_NE(a.send, a.receive);

    const std::string text = "an IP packet, padded or not";
    std::vector<uint8_t> buf(text.begin(), text.end());
    // The buffer gets room for the tag so that sealing can happen in place.
    buf.resize(buf.size() + kTagSize);
    AeadSeal(a.send, 5, {buf.data(), text.size()}, {}, buf.data());
    std::vector<uint8_t> scratch(buf.size());
    // Opening into a scratch buffer keeps buf intact for the correct open below, since the counter
    // is part of what is checked.
    EXPECT_FALSE(AeadOpen(b.receive, 6, buf, {}, scratch.data())) << "wrong counter";
    ASSERT_TRUE(AeadOpen(b.receive, 5, buf, {}, buf.data()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + text.size()), text);

    // A keepalive has no plaintext, so its whole ciphertext is the tag.
    std::vector<uint8_t> back(kTagSize);  // an empty keepalive the other way
    AeadSeal(b.send, 0, {}, {}, back.data());
    EXPECT_TRUE(AeadOpen(a.receive, 0, back, {}, back.data()));
  }
}

TEST(Handshake, ResponderRejectsReplayedAndStaleInitiations) {
  Pair p;
  InitiationMessage first;
  ASSERT_TRUE(CreateInitiation(p.alice, p.aliceSide, 1, kT0, first));
  ConsumedInitiation c;
  ASSERT_TRUE(OpenInitiation(p.bob, first, c));
  // The copy is taken before AcceptInitiation, which zeroes what it is given, as the key erasure
  // test shows.
  ConsumedInitiation again = c;
  ASSERT_TRUE(AcceptInitiation(p.bobSide, c));
  EXPECT_FALSE(AcceptInitiation(p.bobSide, again)) << "the same initiation twice";

  InitiationMessage older;
  // This reuses Alice's state with a timestamp one second before the accepted one.
  ASSERT_TRUE(CreateInitiation(p.alice, p.aliceSide, 2, kT0 - std::chrono::seconds(1), older));
  ASSERT_TRUE(OpenInitiation(p.bob, older, c));
  EXPECT_FALSE(AcceptInitiation(p.bobSide, c)) << "an older timestamp";

  InitiationMessage newer;
  ASSERT_TRUE(CreateInitiation(p.alice, p.aliceSide, 3, kT0 + std::chrono::seconds(1), newer));
  ASSERT_TRUE(OpenInitiation(p.bob, newer, c));
  EXPECT_TRUE(AcceptInitiation(p.bobSide, c));
}

TEST(Handshake, TamperedOrMisdirectedMessagesFail) {
  Pair p;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.alice, p.aliceSide, 1, kT0, init));
  ConsumedInitiation c;
  InitiationMessage bad = init;
  bad.encryptedStatic[3] ^= 1;
  EXPECT_FALSE(OpenInitiation(p.bob, bad, c));
  bad = init;
  bad.encryptedTimestamp[0] ^= 1;
  // The tampered timestamp still opens here; it is refused only when AcceptInitiation checks it.
  ASSERT_TRUE(OpenInitiation(p.bob, bad, c));
  EXPECT_FALSE(AcceptInitiation(p.bobSide, c));
  // Meant for bob, opened by a third party.
  EXPECT_FALSE(OpenInitiation(Identity(3), init, c));

  ASSERT_TRUE(OpenInitiation(p.bob, init, c));
  ASSERT_TRUE(AcceptInitiation(p.bobSide, c));
  ResponseMessage resp;
  ASSERT_TRUE(CreateResponse(p.bobSide, 2, resp));
  ResponseMessage badResp = resp;
  badResp.encryptedNothing[0] ^= 1;
  // A flipped tag byte fails authentication.
  EXPECT_FALSE(ConsumeResponse(p.alice, p.aliceSide, badResp));
  badResp = resp;
  // A receiver other than Alice's index 1 is refused.
  badResp.receiver = 99;
  EXPECT_FALSE(ConsumeResponse(p.alice, p.aliceSide, badResp));
  EXPECT_TRUE(ConsumeResponse(p.alice, p.aliceSide, resp)) << "failures leave the state intact";
}

// Key erasure: what the responder learnt from an initiation is wiped once it is taken over or
// refused, and the handshake keeps no secret once the session keys are out.
TEST(Handshake, ConsumedInitiationsAndFinishedHandshakesKeepNoSecrets) {
  Pair p;
  InitiationMessage init, stale;
  // The stale initiation is built from a copy, so Alice's own state keeps the ephemeral that Bob's
  // response will answer.
  Handshake elsewhere = p.aliceSide;  // a second initiator state: alice's own stays for the response
  ASSERT_TRUE(CreateInitiation(p.alice, elsewhere, 1, kT0 - std::chrono::seconds(1), stale));
  ASSERT_TRUE(CreateInitiation(p.alice, p.aliceSide, 1, kT0, init));
  struct Case {
    const char* name;
    const InitiationMessage& message;
    bool accepted;
  };
  // The order matters: "accepted" runs first, so Bob's latest timestamp is kT0 and the stale
  // message one second earlier is refused.
  for (const Case& c : {Case{"accepted", init, true}, Case{"refused as stale", stale, false}}) {
    SCOPED_TRACE(c.name);
    ConsumedInitiation consumed;
    ASSERT_TRUE(OpenInitiation(p.bob, c.message, consumed));
    ASSERT_FALSE(IsZero(consumed.chainingKey));
    EXPECT_EQ(AcceptInitiation(p.bobSide, consumed), c.accepted);
    EXPECT_TRUE(IsZero(consumed.chainingKey));
    EXPECT_TRUE(IsZero(consumed.hash));
  }

  ResponseMessage resp;
  ASSERT_TRUE(CreateResponse(p.bobSide, 2, resp));
  ASSERT_TRUE(ConsumeResponse(p.alice, p.aliceSide, resp));
  for (Handshake* hs : {&p.aliceSide, &p.bobSide}) {
    // The second argument is true only for Alice, the initiator.
    DeriveSessionKeys(*hs, hs == &p.aliceSide);
    EXPECT_EQ(hs->state, HandshakeState::Zeroed);
    EXPECT_TRUE(IsZero(hs->chainingKey) && IsZero(hs->hash) && IsZero(hs->localEphemeral));
  }
}

TEST(Handshake, DifferentPresharedKeysDoNotAgree) {
  Pair p;
  // Bob's preshared key now differs from Alice's default Key{}, so the exchange fails.
  p.bobSide.presharedKey = FixedKey(5);
  SessionKeys a, b;
  EXPECT_FALSE(Exchange(p, kT0, a, b));
}

}  // namespace
}  // namespace tavrin::wg
