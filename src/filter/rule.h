// The inbound access rules of this node and their evaluation against one packet's addresses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/netip.h"

namespace tavrin::filter {

// Both ends inclusive.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;
  bool operator==(const PortRange&) const = default;
};

// Destinations and port ranges are pooled, not paired: every port range applies to every
// destination. An empty list matches nothing.
struct FilterRule {
  std::vector<netip::Prefix> SrcCIDRs;
  std::vector<netip::Prefix> DstCIDRs;
  std::vector<PortRange> DstPorts;
  bool operator==(const FilterRule&) const = default;
};

// True when any prefix contains addr; families never mix, and host bits of a prefix are ignored.
bool matchesCIDRs(std::span<const netip::Prefix> prefixes, netip::Addr addr);
bool matchesPorts(std::span<const PortRange> ranges, uint16_t port);

// True when some rule admits source, destination and destination port.
bool Evaluate(std::span<const FilterRule> rules, netip::Addr src, netip::Addr dst, uint16_t port);
// Evaluate without the port test (ICMP has no ports).
bool EvaluateAnyPort(std::span<const FilterRule> rules, netip::Addr src, netip::Addr dst);

}  // namespace tavrin::filter
