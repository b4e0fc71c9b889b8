// The send side: each batch goes to the peer's confirmed direct address, else through the
// relay, else to the first address the control plane listed for it. Handshake messages take a
// second path: sent direct, also through the relay while it is up; through the relay, also to
// the first listed address.
#include <algorithm>

#include "magicsock/magic_sock.h"
#include "magicsock/udp_session.h"
#include "wg/messages.h"

namespace tavrin::magicsock {

namespace {

// A lost handshake message costs the protocol's 5 s retry; a copy through the (reliable) relay
// makes one lost datagram harmless, and the peer drops whichever copy comes second.
bool carriesHandshake(std::span<const std::span<const uint8_t>> datagrams) {
  return std::ranges::any_of(datagrams, [](std::span<const uint8_t> d) {
    auto t = wg::ClassifyMessage(d);
    return t == wg::MessageType::Initiation || t == wg::MessageType::Response;
  });
}

}  // namespace

Status MagicSock::Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& ep) {
  if (datagrams.empty()) return {};
  auto* dst = dynamic_cast<const peerEndpoint*>(&ep);
  if (!dst) return Fail(wg::ErrWrongEndpointType);

  bool known = false;
  netip::AddrPort direct, fallback;
  std::shared_ptr<udpSession> s;
  std::shared_ptr<RelayLink> derp;
  {
    ReaderMutexLock lock(mu_);
    Clock::time_point now = opts_.clock();
    if (PeerPtr p = peers_.peerFor(*dst)) {
      known = true;
      if (directPathValidAt(p.get(), now)) {
        direct = p->bestAddr;
      } else if (!p->candidate.empty()) {
        fallback = p->candidate.front();
      }
    }
    s = sess_;
    derp = derp_;
  }
  if (!known) return Fail(ErrUnknownPeer);
  bool relayUp = derp && derp->Connected();
  auto viaRelay = [&]() -> Status {
    Error first;
    for (const auto& d : datagrams) {
      auto st = derp->Send(dst->nodeKey(), d);
      if (!st && !first) first = st.error();
    }
    if (first) return Fail(first);
    return {};
  };
  if (direct.IsValid() && s) {
    auto st = s->Send(datagrams, direct);
    if (relayUp && carriesHandshake(datagrams)) (void)viaRelay();
    return st;
  }
  if (relayUp) {
    // The far side's relay link may be down for a while (it reconnects after a network change
    // of its own), so a handshake also tries the listed address.
    if (fallback.IsValid() && s && carriesHandshake(datagrams)) (void)s->Send(datagrams, fallback);
    return viaRelay();
  }
  if (fallback.IsValid() && s) return s->Send(datagrams, fallback);
  return Fail(ErrNoPath);
}

}  // namespace tavrin::magicsock
