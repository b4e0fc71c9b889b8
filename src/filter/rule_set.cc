/*
 * Copies the rules once and flattens their IPv4 prefixes and port ranges into shared arrays that
 * each flatRule indexes, so allow walks plain arrays per packet. A packet that does not parse as
 * IPv4 is refused. ICMP skips the port test.
 */
#include "filter/rule_set.h"

#include "filter/packet.h"

namespace tavrin::filter {

ruleSet::ruleSet(std::span<const FilterRule> rules) : rules_(rules.begin(), rules.end()) {
  auto addPrefixes = [this](const std::vector<netip::Prefix>& list) {
    for (const auto& p : list) {
      // Invalid and non-IPv4 prefixes are dropped; a list left with none gives an empty range,
      // which matches nothing.
      if (!p.IsValid() || !p.addr().Is4()) continue;
      // A /0 is special-cased because shifting 32 bits by 32 is undefined. A /24 gives 0xFFFFFF00,
      // and masking the address discards its host bits.
      uint32_t mask = p.bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.bits());
      prefixes_.push_back({p.addr().V4Uint() & mask, mask});
    }
    // Returns the end index; the destination range begins where the source range ended.
    return static_cast<uint32_t>(prefixes_.size());
  };
  for (const auto& r : rules_) {
    flatRule f;
    f.srcBegin = static_cast<uint32_t>(prefixes_.size());
    f.srcEnd = addPrefixes(r.SrcCIDRs);
    f.dstBegin = f.srcEnd;
    f.dstEnd = addPrefixes(r.DstCIDRs);
    f.portBegin = static_cast<uint32_t>(ports_.size());
    ports_.insert(ports_.end(), r.DstPorts.begin(), r.DstPorts.end());
    f.portEnd = static_cast<uint32_t>(ports_.size());
    flat_.push_back(f);
  }
}

bool ruleSet::anyContains(uint32_t begin, uint32_t end, uint32_t addr) const {
  for (uint32_t i = begin; i < end; ++i) {
    if ((addr & prefixes_[i].mask) == prefixes_[i].net) return true;
  }
  return false;
}

bool ruleSet::allow(std::span<const uint8_t> pkt) const {
  auto info = parseIPv4(pkt);
  if (!info) return false;
  // Other protocols, and later fragments, carry dstPort 0, so they pass only where a range covers
  // port 0.
  bool anyPort = info->proto == kProtoICMP;
  for (const auto& f : flat_) {
    if (!anyContains(f.srcBegin, f.srcEnd, info->src) || !anyContains(f.dstBegin, f.dstEnd, info->dst)) continue;
    if (anyPort) return true;
    for (uint32_t i = f.portBegin; i < f.portEnd; ++i) {
      if (ports_[i].First <= info->dstPort && info->dstPort <= ports_[i].Last) return true;
    }
  }
  return false;
}

}  // namespace tavrin::filter
