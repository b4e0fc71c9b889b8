// The endpoints this node reports to the control plane, which become its candidates in other
// nodes' maps: the public endpoint learned by STUN, then the socket's port on each usable
// local IPv4 address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/netip.h"

namespace tavrin::magicsock {

// The addresses of the system's list (in its order) worth offering to peers: IPv4 only, not
// loopback, not link-local, not inside the mesh range (which the tunnel itself routes).
std::vector<netip::Addr> localAddrs(std::span<const netip::Addr> interfaceAddrs);

// stunAddr's text first when valid, then each local address with port, every text once, at
// most kMaxCandidatesPerPeer. With port 0 (no open socket) no local address is listed:
// nothing would answer there.
std::vector<std::string> LocalEndpoints(const netip::AddrPort& stunAddr, uint16_t port,
                                        std::span<const netip::Addr> interfaceAddrs);

}  // namespace tavrin::magicsock
