/*
 * Encodes, parses and computes the three relay handshake messages. Each message opens with kMagic
 * and kVersion, which every parser checks through CheckMagicVersion. After that, the hello carries
 * two length-prefixed strings, the challenge carries the server key and a 32-byte nonce, and the
 * response carries a 32-byte proof. WriteHandshake runs the node's side in a fixed order: key pair
 * check, hello write, full challenge read, proof, response write. The proof is an HMAC-SHA256
 * keyed by the X25519 secret over a fixed label and the handshake's fields, laid out by
 * ProofFromSecret for both sides.
 */
#include "relay/handshake.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/hash.h"

namespace tavrin::relay {

const Error ErrNodeKeyProofFailed = Error::Sentinel("relay: node key proof failed");

namespace {

// Names what the proof is for, so it cannot be replayed as any other HMAC of these fields.
constexpr std::string_view kProofLabel = "tavrin relay node key proof";
// Fails the build if the label's length changes; every proof covers the label's bytes, so any
// change to it changes all proofs.
static_assert(kProofLabel.size() == 27);

// Magic (4), version (1) and the key length field (2): the bytes ParseHello needs before it can
// learn the key length.
constexpr size_t kHelloFixed = 4 + 1 + 2;

// Big-endian 16-bit; bits above 16 are dropped, which the 512 and 1024 length limits keep from
// happening.
void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
size_t Get16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

// Reads bytes 0 to 4 without a size check: ParseHello passes at least kHelloFixed bytes, and the
// other callers pass fixed-size spans.
Status CheckMagicVersion(std::span<const uint8_t> msg) {
  if (!std::equal(kMagic.begin(), kMagic.end(), msg.begin())) return Fail("relay: bad handshake magic");
  if (msg[4] != kVersion) return Fail(Format("relay: unsupported protocol version: %d", msg[4]));
  return {};
}

// Public keys of small order: X25519 with any of them (the top bit ignored) gives the all-zero
// secret, which anyone can compute and so proves nothing.
bool IsSmallOrder(const crypto::Key& key) {
  static constexpr std::array<std::array<uint8_t, 32>, 7> kSmallOrder = {{
      {0},
      {1},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
       0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
       0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  }};
  // Byte 31 holds the top bit in little-endian order; clearing it lets one table entry match a key
  // with either top bit.
  crypto::Key masked = key;
  masked[31] &= 0x7f;
  return std::ranges::find(kSmallOrder, masked) != kSmallOrder.end();
}

}  // namespace

// Parses nodeKey, derives the public key from privateKey and compares the two in constant time;
// parse and derivation failures both report as an invalid node key.
Status validateKeyPair(std::string_view nodeKey, const crypto::Key& privateKey) {
  auto parsed = crypto::ParseBase64Key(nodeKey);
  if (!parsed) return Fail(Errorf("relay: invalid node key: %w", parsed.error()));
  auto pair = crypto::KeyPairFromPrivate(privateKey);
  if (!pair) return Fail(Errorf("relay: invalid node key: %w", pair.error()));
  if (!crypto::ConstantTimeEqual(pair->PublicKey, *parsed)) return Fail("relay: private key does not match node key");
  return {};
}

Result<std::vector<uint8_t>> EncodeHello(std::string_view nodeKey, std::string_view token) {
  // Checked before allocating, which keeps both 16-bit fields in range; a 44-character base64 key
  // and a 100-byte token give 7 + 44 + 2 + 100 = 153 bytes.
  if (nodeKey.empty() || nodeKey.size() > kMaxKeyLength) return Fail(Format("relay: invalid key length %d", nodeKey.size()));
  if (token.size() > kMaxTokenLength) return Fail(Format("relay: membership token too long: %d", token.size()));
  std::vector<uint8_t> msg(kHelloFixed + nodeKey.size() + 2 + token.size());
  uint8_t* p = std::copy(kMagic.begin(), kMagic.end(), msg.data());
  *p++ = kVersion;
  Put16(p, nodeKey.size());
  // The key goes after its 2-byte length, and p then points at the token's length field.
  p = std::copy(nodeKey.begin(), nodeKey.end(), p + 2);
  Put16(p, token.size());
  std::copy(token.begin(), token.end(), p + 2);
  return msg;
}

Result<HelloParse> ParseHello(std::span<const uint8_t> received) {
  // NeedBytes always counts from the start of the hello, so the caller reads until received holds
  // that many bytes and calls again with all of them. With a 44-byte key and a 100-byte token, the
  // calls ask for 7, then 53, then 153 bytes.
  if (received.size() < kHelloFixed) return HelloParse{.NeedBytes = kHelloFixed};
  if (auto ok = CheckMagicVersion(received); !ok) return Fail(ok.error());
  size_t keyLen = Get16(received.data() + 5);
  // Each length is checked as soon as it is read, so NeedBytes never exceeds 7 + 512 + 2 + 1024 =
  // 1545.
  if (keyLen == 0 || keyLen > kMaxKeyLength) return Fail(Format("relay: invalid key length %d", keyLen));
  size_t tokenAt = kHelloFixed + keyLen + 2;
  if (received.size() < tokenAt) return HelloParse{.NeedBytes = tokenAt};
  size_t tokenLen = Get16(received.data() + tokenAt - 2);
  if (tokenLen > kMaxTokenLength) return Fail(Format("relay: membership token too long: %d", tokenLen));
  if (received.size() < tokenAt + tokenLen) return HelloParse{.NeedBytes = tokenAt + tokenLen};
  // WriteHandshake sends nothing after its hello until the challenge arrives, so bytes beyond the
  // token cannot belong to a well-formed hello.
  if (received.size() > tokenAt + tokenLen) return Fail("relay: unexpected bytes after the hello");
  auto text = [&](size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(received.data()) + at, n); };
  return HelloParse{.hello = Hello{text(kHelloFixed, keyLen), text(tokenAt, tokenLen)}};
}

std::array<uint8_t, kChallengeSize> EncodeChallenge(const crypto::Key& serverKey, const Challenge& challenge) {
  std::array<uint8_t, kChallengeSize> msg;
  uint8_t* p = std::copy(kMagic.begin(), kMagic.end(), msg.data());
  *p++ = kVersion;
  // Layout: magic at bytes 0 to 3, version at byte 4, server key at 5 to 36 and nonce at 37 to 68,
  // the offsets ParseChallenge reads back.
  p = std::copy(serverKey.begin(), serverKey.end(), p);
  std::copy(challenge.begin(), challenge.end(), p);
  return msg;
}

Result<ServerChallenge> ParseChallenge(std::span<const uint8_t, kChallengeSize> msg) {
  if (auto ok = CheckMagicVersion(msg); !ok) return Fail(ok.error());
  ServerChallenge c;
  std::copy_n(msg.begin() + 5, 32, c.ServerKey.begin());
  std::copy_n(msg.begin() + 37, 32, c.Nonce.begin());
  return c;
}

// The node key is length-prefixed so that its boundary with the server key cannot shift. The
// reserve covers the 27-byte label, the 7 fixed bytes, the key, and 64 bytes for the server key
// and nonce.
Proof ProofFromSecret(const crypto::Key& secret, std::string_view nodeKey, const crypto::Key& serverKey,
                      const Challenge& challenge) {
  std::vector<uint8_t> data;
  data.reserve(kProofLabel.size() + kHelloFixed + nodeKey.size() + 64);
  data.insert(data.end(), kProofLabel.begin(), kProofLabel.end());
  data.insert(data.end(), kMagic.begin(), kMagic.end());
  data.push_back(kVersion);
  data.push_back(static_cast<uint8_t>(nodeKey.size() >> 8));
  data.push_back(static_cast<uint8_t>(nodeKey.size()));
  data.insert(data.end(), nodeKey.begin(), nodeKey.end());
  data.insert(data.end(), serverKey.begin(), serverKey.end());
  data.insert(data.end(), challenge.begin(), challenge.end());
  return crypto::HMACSHA256(secret, data);
}

Result<Proof> handshakeMAC(std::string_view nodeKey, const crypto::Key& privateKey, const crypto::Key& serverKey,
                           const Challenge& challenge) {
  // Checked before X25519, since such a key would yield the all-zero secret. The error wraps
  // ErrNodeKeyProofFailed so callers can match it.
  if (IsSmallOrder(serverKey)) return Fail(Errorf("%w: all-zero shared secret", ErrNodeKeyProofFailed));
  auto secret = crypto::X25519(privateKey, serverKey);
  if (!secret) return Fail(Errorf("%w: %v", ErrNodeKeyProofFailed, secret.error()));
  return ProofFromSecret(*secret, nodeKey, serverKey, challenge);
}

Result<std::array<uint8_t, kResponseSize>> EncodeResponse(std::span<const uint8_t> proof) {
  if (proof.size() != 32) return Fail(Format("relay: invalid handshake response length %d", proof.size()));
  std::array<uint8_t, kResponseSize> msg;
  uint8_t* p = std::copy(kMagic.begin(), kMagic.end(), msg.data());
  *p++ = kVersion;
  std::copy(proof.begin(), proof.end(), p);
  return msg;
}

Result<Proof> ParseResponse(std::span<const uint8_t, kResponseSize> msg) {
  if (auto ok = CheckMagicVersion(msg); !ok) return Fail(ok.error());
  Proof proof;
  // The proof starts right after the 5 bytes of magic and version.
  std::copy_n(msg.begin() + 5, 32, proof.begin());
  return proof;
}

Status WriteHandshake(HandshakeStream& conn, std::string_view nodeKey, std::string_view token,
                      const crypto::Key& privateKey) {
  // Checked before anything is written, so a mismatched key pair never sends a hello.
  if (auto ok = validateKeyPair(nodeKey, privateKey); !ok) return ok;
  auto hello = EncodeHello(nodeKey, token);
  if (!hello) return Fail(hello.error());
  if (auto ok = conn.Write(*hello); !ok) return ok;
  std::array<uint8_t, kChallengeSize> msg;
  // Blocks until all 69 challenge bytes (4 + 1 + 32 + 32) have arrived or the connection fails.
  if (auto ok = conn.ReadFull(msg); !ok) return ok;
  auto challenge = ParseChallenge(msg);
  if (!challenge) return Fail(challenge.error());
  auto proof = handshakeMAC(nodeKey, privateKey, challenge->ServerKey, challenge->Nonce);
  if (!proof) return Fail(proof.error());
  auto response = EncodeResponse(*proof);
  if (!response) return Fail(response.error());
  // Success only means the response was written; whether the server accepted it shows later, as a
  // refused node sees the connection close.
  return conn.Write(*response);
}

}  // namespace tavrin::relay
