// The STUN client: Binding requests to the configured servers through the shared socket, and
// the answers that tell this node its public endpoint.
#include "magicsock/magic_sock.h"
#include "magicsock/stun.h"
#include "magicsock/udp_session.h"

namespace tavrin::magicsock {

void MagicSock::sendSTUNRequests(udpSession* s) {
  std::vector<std::string> servers;
  std::weak_ptr<udpSession> session;
  {
    ReaderMutexLock lock(mu_);
    servers = stunServers_;
    if (sess_.get() == s) session = sess_;
  }
  if (servers.empty() || session.expired()) return;
  stunLookup_->Request(std::move(servers), [this, session](const std::vector<netip::AddrPort>& resolved) {
    if (auto live = session.lock()) sendSTUNTo(*live, resolved);
  });
}

void MagicSock::sendSTUNTo(udpSession& s, const std::vector<netip::AddrPort>& servers) {
  for (const netip::AddrPort& to : servers) {
    auto req = newSTUNRequest();
    if (!req) continue;
    {
      MutexLock lock(mu_);
      // Reopened meanwhile: the new session's transactions are its own.
      if (sess_.get() != &s) return;
      stun_.recordSent(req->txID, opts_.clock());
    }
    (void)s.SendOne(req->packet, to);
  }
}

void MagicSock::handleSTUNResponse(std::span<const uint8_t> datagram) {
  // Parsed first: anyone can send a lookalike, and only an answer is worth the lock.
  auto resp = parseSTUNResponse(datagram);
  if (!resp) return;
  MutexLock lock(mu_);
  stun_.handleSTUNResponse(*resp, logf_);
}

}  // namespace tavrin::magicsock
