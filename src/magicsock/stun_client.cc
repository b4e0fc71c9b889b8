// The STUN client: Binding requests to the configured servers through the shared socket, and
// the answers that tell this node its public endpoint.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "magicsock/magic_sock.h"
#include "magicsock/stun.h"
#include "magicsock/udp_session.h"

namespace tavrin::magicsock {

namespace {

// The server's first IPv4 address; none when it does not resolve.
std::optional<netip::AddrPort> resolveIPv4(const std::string& hostport) {
  auto parts = netip::SplitHostPort(hostport);
  if (!parts) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  sockaddr_in sa;
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  ::freeaddrinfo(res);
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return netip::AddrPort{netip::Addr::From4(b), ntohs(sa.sin_port)};
}

}  // namespace

void MagicSock::sendSTUNRequests(udpSession* s) {
  std::vector<std::string> servers;
  {
    ReaderMutexLock lock(mu_);
    servers = stunServers_;
  }
  for (const std::string& server : servers) {
    auto to = resolveIPv4(server);
    if (!to) continue;
    auto req = newSTUNRequest();
    if (!req) continue;
    {
      MutexLock lock(mu_);
      stun_.recordSent(req->txID, opts_.clock());
    }
    (void)s->SendOne(req->packet, *to);
  }
}

void MagicSock::handleSTUNResponse(std::span<const uint8_t> datagram) {
  MutexLock lock(mu_);
  stun_.handleSTUNResponse(datagram, logf_);
}

}  // namespace tavrin::magicsock
