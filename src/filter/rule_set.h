// An installed policy: a private, immutable copy of the rules, flattened for the per-packet
// decision.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "filter/rule.h"

namespace tavrin::filter {

class ruleSet {
 public:
  explicit ruleSet(std::span<const FilterRule> rules);

  const std::vector<FilterRule>& rules() const { return rules_; }
  // The decision for one packet; reads only the IPv4 header and 4 bytes after it.
  bool allow(std::span<const uint8_t> pkt) const;

 private:
  struct v4Prefix {
    uint32_t net;  // already masked
    uint32_t mask;
  };
  // Index ranges into prefixes_ and ports_.
  struct flatRule {
    uint32_t srcBegin, srcEnd, dstBegin, dstEnd, portBegin, portEnd;
  };

  bool anyContains(uint32_t begin, uint32_t end, uint32_t addr) const;

  std::vector<FilterRule> rules_;
  // Only IPv4 prefixes: packets of other families never reach the rules.
  std::vector<v4Prefix> prefixes_;
  std::vector<PortRange> ports_;
  std::vector<flatRule> flat_;
};

}  // namespace tavrin::filter
