// Subnet-route syntax and policy: the text forms of a route list and the checks every
// advertised or approved route must pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::routes {

// Most routes one node may advertise.
inline constexpr int kMaxAdvertised = 32;

// Comma-separated text to its trimmed, non-empty pieces, order kept, nothing checked.
std::vector<std::string> Parse(std::string_view s);
// One route checked: an IPv4 CIDR prefix without host bits, /8 or longer, outside the mesh range.
Result<netip::Prefix> ParseOne(std::string_view route);
// A whole list checked, then deduplicated and sorted with comparePrefixes.
Result<std::vector<netip::Prefix>> Validate(const std::vector<std::string>& list);
// Canonical texts ("10.1.0.0/16"), same order.
std::vector<std::string> Strings(const std::vector<netip::Prefix>& prefixes);
// Canonical texts joined with ",".
std::string Join(const std::vector<netip::Prefix>& prefixes);
// Order by address (numerically), then by length, shorter first.
int comparePrefixes(const netip::Prefix& a, const netip::Prefix& b);

}  // namespace tavrin::routes
