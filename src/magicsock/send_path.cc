// The send side: each batch goes to the peer's confirmed direct address, else through the
// relay, else to the first address the control plane listed for it.
#include "magicsock/magic_sock.h"
#include "magicsock/udp_session.h"

namespace tavrin::magicsock {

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
    if (PeerPtr p = peers_.peer(dst->nodeKey())) {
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
  if (direct.IsValid() && s) return s->Send(datagrams, direct);
  if (derp && derp->Connected()) {
    Error first;
    for (const auto& d : datagrams) {
      auto st = derp->Send(dst->nodeKey(), d);
      if (!st && !first) first = st.error();
    }
    if (first) return Fail(first);
    return {};
  }
  if (fallback.IsValid() && s) return s->Send(datagrams, fallback);
  return Fail(ErrNoPath);
}

}  // namespace tavrin::magicsock
