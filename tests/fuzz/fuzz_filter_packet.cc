// Any bytes as an inbound packet: reading must stay in bounds, and the flattened decision must
// agree with rule evaluation on what was read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "filter/packet.h"
#include "filter/rule_set.h"

namespace {

using namespace tavrin;
using namespace tavrin::filter;

// The rules mix a port list of one port and a range, a port-0 entry, an IPv6 prefix beside IPv4
// ones, a prefix with host bits set and an empty port list, so the flattened set meets each case.
const std::vector<FilterRule>& Rules() {
  static const std::vector<FilterRule> rules = [] {
    auto p = [](const char* s) { return *netip::Prefix::Parse(s); };
    return std::vector<FilterRule>{
        {{p("100.64.0.0/10")}, {p("100.64.0.1/32")}, {{22, 22}, {80, 443}}},
        {{p("0.0.0.0/0")}, {p("10.0.0.0/8"), p("::/0")}, {{0, 0}}},
        {{p("192.168.1.7/24")}, {p("0.0.0.0/0")}, {}},
    };
  }();
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once from the same rules that Evaluate reads below.
  static const ruleSet rs(Rules());
  std::span<const uint8_t> pkt(data, size);
  auto info = parseIPv4(pkt);
  bool allowed = rs.allow(pkt);
  // Bytes that do not parse as IPv4 must be refused.
  if (!info) {
    if (allowed) __builtin_trap();
    return 0;
  }
  // A nonzero destination port may come only from TCP or UDP.
  if (info->dstPort != 0 && info->proto != kProtoTCP && info->proto != kProtoUDP) __builtin_trap();
  auto src = netip::Addr::FromV4Uint(info->src);
  auto dst = netip::Addr::FromV4Uint(info->dst);
  // ICMP has no port, so it is judged on addresses alone.
  bool want = info->proto == kProtoICMP ? EvaluateAnyPort(Rules(), src, dst)
                                        : Evaluate(Rules(), src, dst, info->dstPort);
  if (allowed != want) __builtin_trap();
  return 0;
}
