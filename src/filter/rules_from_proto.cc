#include "filter/rules_from_proto.h"

#include <algorithm>

#include "base/format.h"

namespace tavrin::filter {

namespace {
constexpr uint32_t kMaxPort = 65535;
}  // namespace

Result<std::vector<FilterRule>> RulesFromProto(const google::protobuf::RepeatedPtrField<v1::FilterRule>& rules) {
  std::vector<FilterRule> out;
  out.reserve(static_cast<size_t>(rules.size()));
  for (const auto& msg : rules) {
    FilterRule rule;
    for (const auto& src : msg.src_ips()) {
      auto p = netip::Prefix::Parse(src);
      if (!p) return Fail(Errorf("invalid source %q: %w", src, p.error()));
      rule.SrcCIDRs.push_back(*p);
    }
    std::vector<std::string_view> seen;
    for (const auto& range : msg.dst_ports()) {
      if (std::find(seen.begin(), seen.end(), range.net()) == seen.end()) {
        auto p = netip::Prefix::Parse(range.net());
        if (!p) return Fail(Errorf("invalid destination %q: %w", range.net(), p.error()));
        rule.DstCIDRs.push_back(*p);
        seen.push_back(range.net());
      }
      // Ports beyond 65535 do not exist: cutting them to 16 bits would turn 65558 into 22 and
      // admit a port the rule never named. A range is kept only for the ports it really covers.
      if (range.port_start() > kMaxPort) continue;
      rule.DstPorts.push_back({static_cast<uint16_t>(range.port_start()),
                               static_cast<uint16_t>(std::min<uint32_t>(range.port_end(), kMaxPort))});
    }
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tavrin::filter
