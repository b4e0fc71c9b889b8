/*
 * Filters the system's interface addresses and pairs them with the socket port, after the STUN
 * endpoint, to make the candidate list reported to the control plane.
 */
#include "magicsock/local_endpoints.h"

#include <algorithm>

#include "magicsock/peer_table.h"

namespace tavrin::magicsock {

namespace {

const netip::Prefix kLinkLocal = *netip::Prefix::Parse("169.254.0.0/16");

}  // namespace

std::vector<netip::Addr> localAddrs(std::span<const netip::Addr> interfaceAddrs) {
  std::vector<netip::Addr> out;
  for (const netip::Addr& raw : interfaceAddrs) {
    netip::Addr a = raw.Unmap();
    if (!a.Is4() || a.IsLoopback() || kLinkLocal.Contains(a) || netip::MeshRange().Contains(a)) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> LocalEndpoints(const netip::AddrPort& stunAddr, uint16_t port,
                                        std::span<const netip::Addr> interfaceAddrs) {
  std::vector<std::string> out;
  auto add = [&](const netip::AddrPort& ap) {
    // The control plane refuses a longer report, and peers would not use the rest.
    if (out.size() == kMaxCandidatesPerPeer) return;
    std::string text = ap.String();
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  };
  // A STUN result with port 0 is skipped like an invalid one, so the list can start with a local
  // address.
  if (stunAddr.IsValid() && stunAddr.port != 0) add(stunAddr);
  if (port != 0) {
    for (const netip::Addr& a : localAddrs(interfaceAddrs)) add({a, port});
  }
  return out;
}

}  // namespace tavrin::magicsock
