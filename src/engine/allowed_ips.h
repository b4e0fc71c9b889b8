// Which prefixes a peer may source traffic from: its own mesh address and the subnet routes
// approved for it, nothing else the control plane lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace tavrin::engine {

struct AllowedIPs {
  std::vector<std::string> allowed;  // to configure: "<mesh address>/32", then the kept routes
  std::vector<std::string> ignored;  // input texts not honoured, for the caller's log line
};

// An unusable mesh address (unparsable, not IPv4, outside meshPrefix) allows nothing and
// ignores every input text. Routes must pass the subnet-route checks and count once; an
// allowed-IP entry is accepted silently only when it is the peer's /32 or, written in masked
// form, one of the kept routes.
AllowedIPs PeerAllowedIPsWithRoutes(const netip::Prefix& meshPrefix, std::string_view meshAddr,
                                    const std::vector<std::string>& allowedIPs,
                                    const std::vector<std::string>& approvedRoutes);
AllowedIPs PeerAllowedIPs(const netip::Prefix& meshPrefix, std::string_view meshAddr,
                          const std::vector<std::string>& allowedIPs);

}  // namespace tavrin::engine
