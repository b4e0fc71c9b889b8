/*
 * Runs the handshake as a chain of steps over a Handshake value, each gated on its state field.
 * The initiator calls CreateInitiation; the responder calls OpenInitiation, AcceptInitiation and
 * CreateResponse; the initiator then calls ConsumeResponse, and both sides finish with
 * DeriveSessionKeys. Each step threads a chaining key through Kdf and a running hash through
 * MixHash, starting from Initial. Results are written back to the Handshake only on success, and
 * local secret copies are zeroed on every path. Precompute must have filled staticStatic before an
 * initiation is created or accepted.
 */
#include "wg/noise.h"

#include <algorithm>
#include <cstring>

namespace tavrin::wg {
namespace {

Bytes Text(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

// The chaining key and hash every handshake starts from, and the hash mixed with the
// responder's static key.
struct InitialState {
  Key chainingKey;
  HashValue hash;
};
InitialState Initial(const Key& responderStatic) {
  // Both constants depend only on the protocol strings, so they are computed once per process;
  // only the returned hash depends on the responder's key.
  static const HashValue c = Blake2s({Text(kConstruction)});
  static const HashValue h = Blake2s({c, Text(kIdentifier)});
  return {c, Blake2s({h, responderStatic})};
}

void MixHash(HashValue& h, Bytes data) { h = Blake2s({h, data}); }

bool CompareTimestamp(const std::array<uint8_t, kTimestampSize>& a,
                      const std::array<uint8_t, kTimestampSize>& b) {
  // The arguments are swapped, so this is true only when a is strictly greater than b; an equal
  // stamp counts as a replay.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());  // a > b
}

}  // namespace

bool Handshake::Precompute(const StaticIdentity& local) {
  return X25519(staticStatic, local.privateKey, remoteStatic);
}

void Handshake::Clear() {
  SecureZero(hash);
  SecureZero(chainingKey);
  SecureZero(localEphemeral);
  SecureZero(remoteEphemeral);
  localIndex = 0;
  remoteIndex = 0;
  state = HandshakeState::Zeroed;
}

bool CreateInitiation(const StaticIdentity& local, Handshake& hs, uint32_t localIndex,
                      std::chrono::system_clock::time_point now, InitiationMessage& m) {
  if (IsZero(hs.staticStatic)) return false;
  auto [ck, h] = Initial(hs.remoteStatic);
  Key eph = NewPrivateKey();
  m.ephemeral = PublicKeyOf(eph);
  // Nonce 0 is used for every seal below because each derived k seals exactly one message.
  Kdf(ck, m.ephemeral, {&ck});
  MixHash(h, m.ephemeral);

  Key dh, k;
  if (!X25519(dh, eph, hs.remoteStatic)) return false;
  Kdf(ck, dh, {&ck, &k});
  // The sealed static key is bound to the transcript by passing the hash so far as additional
  // data.
  AeadSeal(k, 0, local.publicKey, h, m.encryptedStatic.data());
  MixHash(h, m.encryptedStatic);

  Kdf(ck, hs.staticStatic, {&ck, &k});
  auto ts = Tai64n(now);
  AeadSeal(k, 0, ts, h, m.encryptedTimestamp.data());
  MixHash(h, m.encryptedTimestamp);

  m.sender = localIndex;
  hs.localEphemeral = eph;
  hs.chainingKey = ck;
  hs.hash = h;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::InitiationCreated;
  SecureZero(dh);
  SecureZero(k);
  SecureZero(eph);
  SecureZero(ck);
  return true;
}

bool OpenInitiation(const StaticIdentity& local, const InitiationMessage& m,
                    ConsumedInitiation& out) {
  auto [ck, h] = Initial(local.publicKey);
  Kdf(ck, m.ephemeral, {&ck});
  MixHash(h, m.ephemeral);

  Key dh, k;
  // This mirrors the initiator: our private key with their ephemeral gives the same secret as
  // their ephemeral private key with our public key.
  bool ok = X25519(dh, local.privateKey, m.ephemeral);
  if (ok) {
    Kdf(ck, dh, {&ck, &k});
    ok = AeadOpen(k, 0, m.encryptedStatic, h, out.remoteStatic.data());
  }
  if (ok) {
    MixHash(h, m.encryptedStatic);
    out.remoteEphemeral = m.ephemeral;
    out.hash = h;
    out.chainingKey = ck;
    out.remoteIndex = m.sender;
    out.encryptedTimestamp = m.encryptedTimestamp;
  }
  SecureZero(dh);
  SecureZero(k);
  SecureZero(ck);
  return ok;
}

bool AcceptInitiation(Handshake& hs, ConsumedInitiation& in) {
  // The decrypted static key must be this peer's, and a zero staticStatic means Precompute
  // produced no secret.
  if (!ConstantTimeEqual(hs.remoteStatic, in.remoteStatic) || IsZero(hs.staticStatic)) {
    in.Wipe();
    return false;
  }
  Key ck = in.chainingKey, k;
  HashValue h = in.hash;
  // Wipe clears only the chaining key and hash, so encryptedTimestamp, remoteEphemeral and
  // remoteIndex stay readable below.
  in.Wipe();
  Kdf(ck, hs.staticStatic, {&ck, &k});
  std::array<uint8_t, kTimestampSize> ts;
  bool ok = AeadOpen(k, 0, in.encryptedTimestamp, h, ts.data()) &&
            CompareTimestamp(ts, hs.lastTimestamp);
  SecureZero(k);
  if (ok) {
    MixHash(h, in.encryptedTimestamp);
    hs.lastTimestamp = ts;
    hs.chainingKey = ck;
    hs.hash = h;
    hs.remoteEphemeral = in.remoteEphemeral;
    hs.remoteIndex = in.remoteIndex;
    hs.state = HandshakeState::InitiationConsumed;
  }
  SecureZero(ck);
  SecureZero(h);
  return ok;
}

bool CreateResponse(Handshake& hs, uint32_t localIndex, ResponseMessage& m) {
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  Key ck = hs.chainingKey;
  HashValue h = hs.hash;
  Key eph = NewPrivateKey();
  m.ephemeral = PublicKeyOf(eph);
  Kdf(ck, m.ephemeral, {&ck});
  MixHash(h, m.ephemeral);
  Key dh, tau, k;
  bool ok = X25519(dh, eph, hs.remoteEphemeral);
  if (ok) {
    Kdf(ck, dh, {&ck});
    ok = X25519(dh, eph, hs.remoteStatic);
  }
  if (ok) {
    Kdf(ck, dh, {&ck});
    // The preshared key yields three outputs: the next chaining key, tau (which is mixed into the
    // hash), and the key for the empty payload.
    Kdf(ck, hs.presharedKey, {&ck, &tau, &k});
    MixHash(h, tau);
    AeadSeal(k, 0, {}, h, m.encryptedNothing.data());
    MixHash(h, m.encryptedNothing);
    m.sender = localIndex;
    m.receiver = hs.remoteIndex;
    hs.chainingKey = ck;
    hs.hash = h;
    hs.localEphemeral = eph;
    hs.localIndex = localIndex;
    hs.state = HandshakeState::ResponseCreated;
  }
  SecureZero(dh);
  SecureZero(tau);
  SecureZero(k);
  SecureZero(eph);
  SecureZero(ck);
  return ok;
}

bool ConsumeResponse(const StaticIdentity& local, Handshake& hs, const ResponseMessage& m) {
  // The receiver index must match the one this initiation was sent with, so a response to an older
  // initiation is refused.
  if (hs.state != HandshakeState::InitiationCreated || m.receiver != hs.localIndex) return false;
  Key ck = hs.chainingKey;
  HashValue h = hs.hash;
  Kdf(ck, m.ephemeral, {&ck});
  MixHash(h, m.ephemeral);
  Key dh, tau, k;
  bool ok = X25519(dh, hs.localEphemeral, m.ephemeral);
  if (ok) {
    Kdf(ck, dh, {&ck});
    ok = X25519(dh, local.privateKey, m.ephemeral);
  }
  if (ok) {
    Kdf(ck, dh, {&ck});
    Kdf(ck, hs.presharedKey, {&ck, &tau, &k});
    MixHash(h, tau);
    // This is the output buffer for a zero-length plaintext; only the tag is checked.
    uint8_t nothing[1];
    ok = AeadOpen(k, 0, m.encryptedNothing, h, nothing);
  }
  if (ok) {
    MixHash(h, m.encryptedNothing);
    hs.chainingKey = ck;
    hs.hash = h;
    hs.remoteEphemeral = m.ephemeral;
    hs.remoteIndex = m.sender;
    hs.state = HandshakeState::ResponseConsumed;
  }
  SecureZero(dh);
  SecureZero(tau);
  SecureZero(k);
  SecureZero(ck);
  return ok;
}

SessionKeys DeriveSessionKeys(Handshake& hs, bool initiator) {
  SessionKeys keys;
  Key first, second;
  Kdf(hs.chainingKey, {}, {&first, &second});
  // The first key sends for the initiator and receives for the responder, so each side's send key
  // is the other's receive key.
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  SecureZero(first);
  SecureZero(second);
  // Clear zeroes the chaining key and the indices, so this must be the last read of hs for this
  // session.
  hs.Clear();
  return keys;
}

}  // namespace tavrin::wg
