/*
 * Tests the relay handshake messages one by one, then WriteHandshake, the node's side: it writes a
 * hello, reads the server's challenge and writes a proof. ScriptedStream stands in for the
 * connection. It replays fixed server bytes and records each write, so a test can check both the
 * error and how far the node got before it. The proof is checked by recomputing it from the
 * server's side of an X25519 exchange.
 */
#include "relay/handshake.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tavrin::relay {
namespace {

// A connection whose peer sent `in`; what the node writes lands in `writes`, one entry a write.
class ScriptedStream : public HandshakeStream {
 public:
  explicit ScriptedStream(std::vector<uint8_t> in) : in_(std::move(in)) {}
  Status Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  // A request for more bytes than remain fails as an unexpected end of stream. It also consumes
  // the rest, so any later nonempty read fails too.
  Status ReadFull(std::span<uint8_t> out) override {
    if (in_.size() - at_ < out.size()) {
      at_ = in_.size();
      return Fail("unexpected EOF");
    }
    std::copy_n(in_.begin() + at_, out.size(), out.begin());
    at_ += out.size();
    return {};
  }
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> in_;
  size_t at_ = 0;
};

// A key pair plus the base64 of its public key, the form the hello carries as the node key.
struct Node {
  crypto::KeyPair pair;
  std::string key;
};

Node NewNode() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair);
  return {*pair, Base64Encode(pair->PublicKey)};
}

// The server's first message for the given server key, with every nonce byte set to fill. Tests
// patch single bytes of the result.
std::vector<uint8_t> ChallengeFrom(const crypto::Key& serverKey, uint8_t fill = 0x5a) {
  relay::Challenge nonce;
  nonce.fill(fill);
  auto msg = EncodeChallenge(serverKey, nonce);
  return {msg.begin(), msg.end()};
}

TEST(Hello, LayoutAndLimits) {
  const std::string key44(44, 'k');
  struct Case {
    size_t keyLen;
    size_t tokenLen;
    const char* error;  // nullptr: encoded
  };
  // Keys of 1 to 512 bytes and tokens of 0 to 1024 bytes are accepted. A case that breaks both
  // limits reports only the key.
  const Case cases[] = {
      {44, 100, nullptr},
      {44, 0, nullptr},
      {1, 1024, nullptr},
      {512, 0, nullptr},
      {0, 0, "relay: invalid key length 0"},
      {513, 0, "relay: invalid key length 513"},
      {44, 1025, "relay: membership token too long: 1025"},
      {513, 1025, "relay: invalid key length 513"},  // the key is checked first
  };
  for (const auto& c : cases) {
    std::string key(c.keyLen, 'k'), token(c.tokenLen, 't');
    auto hello = EncodeHello(key, token);
    if (c.error) {
      ASSERT_FALSE(hello) << c.keyLen << "/" << c.tokenLen;
      EXPECT_EQ(hello.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hello) << hello.error().message();
    // The layout is 4 magic bytes, a version byte, a 2-byte key length, the key, a 2-byte token
    // length and the token. With a 44-byte key and a 100-byte token that is 4+1+2+44+2+100 = 153,
    // which the final check asserts.
    ASSERT_EQ(hello->size(), 4 + 1 + 2 + c.keyLen + 2 + c.tokenLen);
    EXPECT_EQ(std::string(hello->begin(), hello->begin() + 5), std::string("QRLY\x03", 5));
    // Both lengths are big-endian: the high byte comes first.
    EXPECT_EQ((*hello)[5] * 256 + (*hello)[6], static_cast<int>(c.keyLen));
    EXPECT_EQ((*hello)[7 + c.keyLen] * 256 + (*hello)[8 + c.keyLen], static_cast<int>(c.tokenLen));
    // The server reads back what was sent, whether it arrives whole or a byte at a time.
    for (size_t have = 0; have <= hello->size(); ++have) {
      // On any prefix, ParseHello either asks for more, with NeedBytes above what it has and at
      // most the whole message, or returns the hello once the message is complete. A server
      // reading in steps relies on this, as PacedRelay does.
      auto parsed = ParseHello(std::span(*hello).first(have));
      ASSERT_TRUE(parsed) << parsed.error().message();
      if (have < hello->size()) {
        ASSERT_FALSE(parsed->hello);
        EXPECT_GT(parsed->NeedBytes, have);
        EXPECT_LE(parsed->NeedBytes, hello->size());
      } else {
        ASSERT_TRUE(parsed->hello);
        EXPECT_EQ(parsed->hello->NodeKey, key);
        EXPECT_EQ(parsed->hello->Token, token);
      }
    }
  }
  EXPECT_EQ(EncodeHello(key44, std::string(100, 't'))->size(), 153u);
}

TEST(Hello, ServerRefusesMalformedHellos) {
  auto valid = *EncodeHello(std::string(44, 'k'), "v1.a.1.b");
  auto with = [&](size_t at, uint8_t value) {
    auto m = valid;
    m[at] = value;
    return m;
  };
  auto longer = valid;
  longer.push_back(0);
  struct Case {
    std::vector<uint8_t> msg;
    const char* error;
  };
  // Each case changes one byte of a valid hello with a 44-byte key and an 8-byte token. Setting
  // byte 5 to 0x02 makes the key length 0x022c = 556. Setting byte 51, the token length's high
  // byte, to 0x04 makes it 0x0408 = 1032. Both are refused even though the message is shorter than
  // they claim, so the limits are checked before more bytes are requested.
  const Case cases[] = {
      {with(0, 'X'), "relay: bad handshake magic"},
      {with(4, 2), "relay: unsupported protocol version: 2"},
      {with(5, 0x02) /* 44 + 512 */, "relay: invalid key length 556"},
      {[&] { auto m = with(5, 0); m[6] = 0; return m; }(), "relay: invalid key length 0"},
      {with(7 + 44, 0x04) /* 1024 + token */, "relay: membership token too long: 1032"},
      {longer, "relay: unexpected bytes after the hello"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseHello(c.msg);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(Challenge, ChecksMagicAndVersion) {
  crypto::Key serverKey;
  serverKey.fill(7);
  struct Case {
    size_t at;
    uint8_t value;
    const char* error;
  };
  // Bytes 0 to 3 are the magic and byte 4 the version. Versions both below and above the supported
  // one are refused.
  const Case cases[] = {
      {0, 'q', "relay: bad handshake magic"},
      {3, 'Z', "relay: bad handshake magic"},
      {4, 2, "relay: unsupported protocol version: 2"},
      {4, 4, "relay: unsupported protocol version: 4"},
  };
  for (const auto& c : cases) {
    auto msg = ChallengeFrom(serverKey);
    msg[c.at] = c.value;
    auto parsed = ParseChallenge(std::span<const uint8_t, kChallengeSize>(msg.data(), kChallengeSize));
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  auto msg = ChallengeFrom(serverKey, 0x33);
  auto parsed = ParseChallenge(std::span<const uint8_t, kChallengeSize>(msg.data(), kChallengeSize));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ServerKey, serverKey);
  // The nonce follows the server key, so with fill 0x33 its last byte must read back as 0x33.
  EXPECT_EQ(parsed->Nonce[31], 0x33);
}

TEST(WriteHandshake, ProvesTheKeyToTheServer) {
  Node node = NewNode();
  auto server = *crypto::GenerateKeyPair();
  ScriptedStream conn(ChallengeFrom(server.PublicKey));
  ASSERT_TRUE(WriteHandshake(conn, node.key, "tok", node.pair.PrivateKey));
  // A successful run makes exactly two writes: the hello, then a response of kResponseSize bytes.
  ASSERT_EQ(conn.writes.size(), 2u);
  EXPECT_EQ(conn.writes[0], *EncodeHello(node.key, "tok"));
  ASSERT_EQ(conn.writes[1].size(), kResponseSize);
  auto proof = ParseResponse(std::span<const uint8_t, kResponseSize>(conn.writes[1].data(), kResponseSize));
  ASSERT_TRUE(proof);
  // The server's side of the exchange reaches the same proof; another challenge does not.
  auto secret = crypto::X25519(server.PrivateKey, node.pair.PublicKey);
  ASSERT_TRUE(secret);
  relay::Challenge nonce;
  nonce.fill(0x5a);
  // The server recomputes the proof from its own private key and the node's public key. Flipping
  // one nonce bit must change the proof, so the proof depends on the challenge it answers.
  EXPECT_EQ(*proof, ProofFromSecret(*secret, node.key, server.PublicKey, nonce));
  nonce[0] ^= 1;
  EXPECT_NE(*proof, ProofFromSecret(*secret, node.key, server.PublicKey, nonce));
}

TEST(WriteHandshake, FailuresAndWhatWasWritten) {
  Node node = NewNode(), other = NewNode();
  auto server = *crypto::GenerateKeyPair();
  auto versionTwo = ChallengeFrom(server.PublicKey);
  versionTwo[4] = 2;
  auto cut = ChallengeFrom(server.PublicKey);
  cut.resize(50);
  struct Case {
    const char* name;
    std::string key;
    crypto::Key priv;
    std::vector<uint8_t> in;
    const char* error;
    size_t writes;
  };
  // The expected write count shows where each failure is caught. Problems with the key or private
  // key come before the hello is written (0); problems with the challenge come after it (1). The
  // all-zero server key is one whose exchange yields an all-zero shared secret.
  const Case cases[] = {
      {"wrong private key", node.key, other.pair.PrivateKey, ChallengeFrom(server.PublicKey),
       "relay: private key does not match node key", 0},
      {"key not base64", "not a key", node.pair.PrivateKey, ChallengeFrom(server.PublicKey),
       "relay: invalid node key: invalid base64", 0},
      {"challenge cut short", node.key, node.pair.PrivateKey, cut, "unexpected EOF", 1},
      {"version 2", node.key, node.pair.PrivateKey, versionTwo, "relay: unsupported protocol version: 2", 1},
      {"all-zero secret", node.key, node.pair.PrivateKey, ChallengeFrom(crypto::Key{}),
       "relay: node key proof failed: all-zero shared secret", 1},
  };
  for (const auto& c : cases) {
    ScriptedStream conn(c.in);
    auto ok = WriteHandshake(conn, c.key, "tok", c.priv);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().message().starts_with(c.error)) << c.name << ": " << ok.error().message();
    EXPECT_EQ(conn.writes.size(), c.writes) << c.name;
  }
}

TEST(HandshakeMAC, RefusesEveryKeyThatGivesTheAllZeroSecret) {
  Node node = NewNode();
  relay::Challenge nonce{};
  // Copies the given leading bytes into a key. When they are fewer than 32, bytes up to index 30
  // become 0xff and byte 31 is set to last.
  auto smallOrder = [](std::initializer_list<uint8_t> head, uint8_t last) {
    crypto::Key k{};
    std::copy(head.begin(), head.end(), k.begin());
    if (head.size() < 32) {
      for (size_t i = head.size(); i < 31; ++i) k[i] = 0xff;
      k[31] = last;
    }
    return k;
  };
  // The list is the all-zero key, a key whose only nonzero byte is a leading 1, and keys built by
  // smallOrder. The last two differ only in the top bit of byte 31.
  std::vector<crypto::Key> keys = {crypto::Key{}, [] { crypto::Key k{}; k[0] = 1; return k; }(),
                                   smallOrder({0xec}, 0x7f), smallOrder({0xed}, 0x7f), smallOrder({0xee}, 0x7f),
                                   smallOrder({0xee}, 0xff) /* the top bit is ignored */};
  for (const auto& key : keys) {
    // OpenSSL agrees that these give no usable secret.
    EXPECT_FALSE(crypto::X25519(node.pair.PrivateKey, key));
    // handshakeMAC must refuse each of these with ErrNodeKeyProofFailed rather than derive a proof
    // from a zero secret.
    auto proof = handshakeMAC(node.key, node.pair.PrivateKey, key, nonce);
    ASSERT_FALSE(proof);
    EXPECT_TRUE(Is(proof.error(), ErrNodeKeyProofFailed));
    EXPECT_EQ(proof.error().message(), "relay: node key proof failed: all-zero shared secret");
  }
}

TEST(Response, OnlyA32ByteProof) {
  // 0, 31 and 33 lie on either side of 32, the only length accepted.
  for (size_t n : {0, 31, 33}) {
    std::vector<uint8_t> proof(n);
    auto r = EncodeResponse(proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: invalid handshake response length " + std::to_string(n));
  }
  Proof proof;
  proof.fill(0xab);
  auto r = EncodeResponse(proof);
  ASSERT_TRUE(r);
  EXPECT_EQ(*ParseResponse(*r), proof);
  (*r)[4] = 2;
  EXPECT_EQ(ParseResponse(*r).error().message(), "relay: unsupported protocol version: 2");
}

}  // namespace
}  // namespace tavrin::relay
