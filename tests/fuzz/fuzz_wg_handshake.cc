// Handshake messages from the network: parsing, re-serialising, and the responder's and
// initiator's processing must never crash, and a parsed message serialises to its input.
#include <cstdlib>
#include <cstring>

#include "wg/cookie.h"
#include "wg/messages.h"
#include "wg/noise.h"

using namespace tavrin::wg;

namespace {

// Two fixed identities whose private keys come from the loop below, so each run derives the same
// key pairs. Each side's Handshake is aimed at the other's public key and precomputed once. The
// cookie checker and the cookie generator are both keyed by the responder's public key.
struct Fixture {
  StaticIdentity responder, initiator;
  Handshake responderSide, initiatorSide;
  CookieChecker checker;
  CookieGenerator generator;
  Fixture() {
    for (size_t i = 0; i < kKeySize; i++) {
      responder.privateKey[i] = static_cast<uint8_t>(i + 1);
      initiator.privateKey[i] = static_cast<uint8_t>(2 * i + 3);
    }
    responder.publicKey = PublicKeyOf(responder.privateKey);
    initiator.publicKey = PublicKeyOf(initiator.privateKey);
    responderSide.remoteStatic = initiator.publicKey;
    responderSide.Precompute(responder);
    initiatorSide.remoteStatic = responder.publicKey;
    initiatorSide.Precompute(initiator);
    checker.Init(responder.publicKey);
    generator.Init(responder.publicKey);
  }
};

// Serialises the parsed message into exactly N bytes and aborts unless the input had that size and
// the same bytes. A message that parses must therefore re-serialise to its input, with no field
// dropped or normalised.
template <typename M, size_t N>
void CheckRoundTrip(const M& m, const uint8_t* data, size_t size) {
  std::array<uint8_t, N> out;
  Serialize(m, out);
  if (size != N || std::memcmp(out.data(), data, N) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, so the key setup is not repeated for each input. Each case below works
  // on a copy of a Handshake, so no input's state carries over into the next one.
  static Fixture f;
  Bytes in(data, size);
  auto type = ClassifyMessage(in);
  if (!type) return 0;
  // A fixed point one second past the clock's epoch, so the cookie checks see the same time on
  // every run.
  const auto now = Clock::time_point(std::chrono::seconds(1));
  switch (*type) {
    case MessageType::Initiation: {
      InitiationMessage m;
      if (!ParseInitiation(in, m)) std::abort();
      CheckRoundTrip<InitiationMessage, kInitiationSize>(m, data, size);
      (void)f.checker.CheckMac1(in);
      (void)f.checker.CheckMac2(in, in.first(6), now);
      ConsumedInitiation c;
      Handshake hs = f.responderSide;
      if (OpenInitiation(f.responder, m, c) && AcceptInitiation(hs, c)) {
        ResponseMessage r;
        (void)CreateResponse(hs, 1, r);
      }
      break;
    }
    case MessageType::Response: {
      ResponseMessage m;
      if (!ParseResponse(in, m)) std::abort();
      CheckRoundTrip<ResponseMessage, kResponseSize>(m, data, size);
      Handshake hs = f.initiatorSide;
      InitiationMessage init;
      // A fresh initiation is created first, with the response's receiver value as its index
      // argument, so hs holds an outgoing handshake for ConsumeResponse to check the fuzzed
      // response against.
      if (CreateInitiation(f.initiator, hs, m.receiver, std::chrono::system_clock::now(), init))
        (void)ConsumeResponse(f.initiator, hs, m);
      break;
    }
    case MessageType::CookieReply: {
      CookieReplyMessage m;
      if (!ParseCookieReply(in, m)) std::abort();
      CheckRoundTrip<CookieReplyMessage, kCookieReplySize>(m, data, size);
      // AddMacs runs over a zeroed initiation-sized buffer first, so the generator has sent a
      // message before it consumes the fuzzed reply.
      std::array<uint8_t, kInitiationSize> sent{};
      f.generator.AddMacs(sent, now);
      (void)f.generator.ConsumeReply(m, now);
      break;
    }
    // No session exists here, so only the receiver index and counter are read from the transport
    // header.
    case MessageType::Transport:
      (void)TransportReceiver(data);
      (void)TransportCounter(data);
      break;
  }
  return 0;
}
