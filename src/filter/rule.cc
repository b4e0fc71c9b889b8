/*
 * Evaluates rule lists linearly. A rule admits when each of its source, destination and port lists
 * has a match, and the first admitting rule ends the search.
 */
#include "filter/rule.h"

namespace tavrin::filter {

bool matchesCIDRs(std::span<const netip::Prefix> prefixes, netip::Addr addr) {
  for (const auto& p : prefixes) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

bool matchesPorts(std::span<const PortRange> ranges, uint16_t port) {
  for (const auto& r : ranges) {
    // Inclusive on both ends; a range with First above Last matches nothing.
    if (r.First <= port && port <= r.Last) return true;
  }
  return false;
}

bool Evaluate(std::span<const FilterRule> rules, netip::Addr src, netip::Addr dst, uint16_t port) {
  for (const auto& r : rules) {
    if (matchesCIDRs(r.SrcCIDRs, src) && matchesCIDRs(r.DstCIDRs, dst) && matchesPorts(r.DstPorts, port)) {
      return true;
    }
  }
  return false;
}

bool EvaluateAnyPort(std::span<const FilterRule> rules, netip::Addr src, netip::Addr dst) {
  for (const auto& r : rules) {
    if (matchesCIDRs(r.SrcCIDRs, src) && matchesCIDRs(r.DstCIDRs, dst)) return true;
  }
  return false;
}

}  // namespace tavrin::filter
