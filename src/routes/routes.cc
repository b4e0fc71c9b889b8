/*
 * Turns route text into checked IPv4 prefixes and back. ParseOne checks one route in a fixed
 * order: syntax, IPv4, host bits, length, then mesh overlap. Validate caps the count, stops at the
 * first bad route, drops duplicates and sorts.
 */
#include "routes/routes.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace tavrin::routes {

std::vector<std::string> Parse(std::string_view s) { return SplitTrimmed(s, ','); }

Result<netip::Prefix> ParseOne(std::string_view route) {
  std::string_view text = TrimSpace(route);
  auto parsed = netip::Prefix::Parse(text);
  if (!parsed) return Fail(Format("route %q is not a CIDR prefix", text));
  netip::Prefix p = *parsed;
  if (!p.addr().Is4()) return Fail(Format("route %q: only IPv4 prefixes can be routed", text));
  netip::Prefix masked = p.Masked();
  if (masked != p) return Fail(Format("route %q has host bits set; did you mean %s?", text, masked.String()));
  if (p.bits() < 8) return Fail(Format("route %q is too broad: a subnet route is a LAN, not an exit node", text));
  if (p.Overlaps(netip::MeshRange())) {
    return Fail(Format("route %q overlaps the mesh range %s", text, netip::MeshRange().String()));
  }
  return p;
}

int comparePrefixes(const netip::Prefix& a, const netip::Prefix& b) {
  if (auto c = a.addr() <=> b.addr(); c != 0) return c < 0 ? -1 : 1;
  return a.bits() < b.bits() ? -1 : (a.bits() > b.bits() ? 1 : 0);
}

Result<std::vector<netip::Prefix>> Validate(const std::vector<std::string>& list) {
  // The cap counts raw entries before duplicates are dropped, so 33 entries fail even if they all
  // repeat one route.
  if (list.size() > static_cast<size_t>(kMaxAdvertised)) {
    return Fail(Format("%d routes advertised, at most %d allowed", list.size(), kMaxAdvertised));
  }
  std::vector<netip::Prefix> out;
  for (const auto& s : list) {
    auto p = ParseOne(s);
    if (!p) return Fail(p.error());
    // Keeps the first occurrence; the linear search is bounded by the 32-entry cap.
    if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  std::sort(out.begin(), out.end(),
            [](const netip::Prefix& a, const netip::Prefix& b) { return comparePrefixes(a, b) < 0; });
  return out;
}

std::vector<std::string> Strings(const std::vector<netip::Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

std::string Join(const std::vector<netip::Prefix>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) {
    if (!out.empty()) out += ',';
    out += p.String();
  }
  return out;
}

}  // namespace tavrin::routes
