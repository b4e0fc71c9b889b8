/*
 * Decides which prefixes a peer may use: its mesh address as a /32, followed by each distinct
 * approved route that routes::ParseOne accepts. Every input text that adds nothing is listed in
 * ignored.
 */
#include "engine/allowed_ips.h"

#include <algorithm>

#include "routes/routes.h"

namespace tavrin::engine {

AllowedIPs PeerAllowedIPsWithRoutes(const netip::Prefix& meshPrefix, std::string_view meshAddr,
                                    const std::vector<std::string>& allowedIPs,
                                    const std::vector<std::string>& approvedRoutes) {
  AllowedIPs out;
  auto addr = netip::Addr::Parse(meshAddr);
  // The address is unmapped first, so an IPv4-mapped IPv6 text counts as IPv4.
  if (!addr || !addr->Unmap().Is4() || !meshPrefix.Contains(addr->Unmap())) {
    out.ignored = allowedIPs;
    out.ignored.insert(out.ignored.end(), approvedRoutes.begin(), approvedRoutes.end());
    return out;
  }
  netip::Prefix host(addr->Unmap(), 32);

  std::vector<netip::Prefix> kept;
  for (const auto& text : approvedRoutes) {
    auto route = routes::ParseOne(text);
    // A route text that fails ParseOne, or that repeats a route already kept, is ignored.
    if (!route || std::find(kept.begin(), kept.end(), *route) != kept.end()) {
      out.ignored.push_back(text);
      continue;
    }
    kept.push_back(*route);
  }

  for (const auto& text : allowedIPs) {
    auto p = netip::Prefix::Parse(text);
    if (!p || !p->addr().Is4()) {
      out.ignored.push_back(text);
      continue;
    }
    if (*p == host) continue;
    bool isKeptRoute = std::find(kept.begin(), kept.end(), p->Masked()) != kept.end();
    if (isKeptRoute && p->Masked() == *p) continue;
    out.ignored.push_back(text);
  }

  out.allowed.push_back(host.String());
  for (const auto& r : kept) out.allowed.push_back(r.String());
  return out;
}

AllowedIPs PeerAllowedIPs(const netip::Prefix& meshPrefix, std::string_view meshAddr,
                          const std::vector<std::string>& allowedIPs) {
  return PeerAllowedIPsWithRoutes(meshPrefix, meshAddr, allowedIPs, {});
}

}  // namespace tavrin::engine
