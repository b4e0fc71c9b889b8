// The Noise_IKpsk2 handshake of WireGuard as pure functions over a per-peer state, so
// both sides can be run against each other in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "wg/messages.h"
#include "wg/primitives.h"

namespace tavrin::wg {

struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
};

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

// The handshake state one peer keeps; the device guards it with the peer's lock.
struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  HashValue hash{};
  Key chainingKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Key remoteStatic{};
  Key presharedKey{};
  Key staticStatic{};  // DH(our static, their static), fixed while both keys stay
  std::array<uint8_t, kTimestampSize> lastTimestamp{};

  // Recomputes staticStatic; false when the peer's key yields no shared secret.
  bool Precompute(const StaticIdentity& local);
  void Clear();  // zeroes the session secrets, keeps keys and the timestamp
};

// What the responder learns from an initiation before it knows which peer sent it. Its chaining
// key and hash are wiped when AcceptInitiation has taken them, and on every other way out.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key remoteEphemeral{};
  HashValue hash{};
  Key chainingKey{};
  std::array<uint8_t, kTimestampSize + kTagSize> encryptedTimestamp{};
  uint32_t remoteIndex = 0;

  ~ConsumedInitiation() { Wipe(); }
  void Wipe() {
    SecureZero(chainingKey);
    SecureZero(hash);
  }
};

struct SessionKeys {
  Key send{};
  Key receive{};
};

// Initiator: fills the message up to the MACs and moves the state to InitiationCreated.
bool CreateInitiation(const StaticIdentity& local, Handshake& hs, uint32_t localIndex,
                      std::chrono::system_clock::time_point now, InitiationMessage& out);

// Responder, first half: opens the initiation with our static key. The caller then finds
// the peer by remoteStatic and calls AcceptInitiation.
bool OpenInitiation(const StaticIdentity& local, const InitiationMessage& msg,
                    ConsumedInitiation& out);
// Responder, second half: opens the timestamp with the peer's static-static secret and
// checks it is newer than the last one the peer sent. On success the handshake holds the
// initiation (state InitiationConsumed) and the timestamp is remembered. False = replayed
// or forged; hs is then untouched. Either way `in` is wiped.
bool AcceptInitiation(Handshake& hs, ConsumedInitiation& in);

// Responder: fills the response up to the MACs; state becomes ResponseCreated.
bool CreateResponse(Handshake& hs, uint32_t localIndex, ResponseMessage& out);

// Initiator: consumes the response for the handshake in InitiationCreated; on success the
// state is ready for DeriveSessionKeys. Leaves hs untouched on failure.
bool ConsumeResponse(const StaticIdentity& local, Handshake& hs, const ResponseMessage& msg);

// Both sides after the exchange (ResponseCreated or ResponseConsumed): the transport keys.
// The handshake secrets and indices are zeroed; read the indices first.
SessionKeys DeriveSessionKeys(Handshake& hs, bool initiator);

}  // namespace tavrin::wg
