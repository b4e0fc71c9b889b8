/*
 * Turns host names into lower-case, hyphen-cleaned names under the mesh domain and reads IPv4
 * addresses back out of reverse lookup names. meshFQDN lowers and trims the host, cleans each
 * label through sanitizeDNSName and sanitizeDNSLabel, and appends the domain unless the host
 * already ends in it. MeshName normalises the domain first and drops the trailing dot from the
 * result.
 */
#include "dns/names.h"

#include <vector>

#include "base/strings.h"

namespace tavrin::dns {
namespace {

std::string_view dropTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// An empty string gives one empty part, and a trailing dot gives a trailing empty part: "a.b."
// yields "a", "b", "".
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

bool inZone(std::string_view name, std::string_view zone) {
  if (!name.ends_with(zone)) return false;
  // The zone must begin at a label boundary: "a.mesh.internal." is inside "mesh.internal.", but
  // "xmesh.internal." is not.
  return name.size() == zone.size() || name[name.size() - zone.size() - 1] == '.';
}

std::string normalizeDomain(std::string_view domain) {
  return std::string(dropTrailingDot(TrimSpace(LowerASCII(domain))));
}

// Works on bytes: a multi-byte UTF-8 character is a run of "other" bytes and collapses to the
// same single hyphen a decoded character would give.
std::string sanitizeDNSLabel(std::string_view label) {
  std::string out;
  for (const char c : label) {
    // Upper-case letters count as other bytes, so callers lower the text first, as meshFQDN does;
    // "Ab" alone becomes "b".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (out.ends_with('-')) out.pop_back();
  return out;
}

std::string sanitizeDNSName(std::string_view name) {
  std::string out;
  for (const auto label : splitDots(name)) {
    const std::string clean = sanitizeDNSLabel(label);
    if (clean.empty()) continue;
    if (!out.empty()) out.push_back('.');
    out += clean;
  }
  return out;
}

std::string meshFQDN(std::string_view host, std::string_view domain) {
  if (domain.empty()) return {};
  const std::string lowered = LowerASCII(host);
  const std::string_view name = dropTrailingDot(TrimSpace(lowered));
  if (name.empty()) return {};
  const std::string clean = sanitizeDNSName(name);
  if (clean.empty()) return {};
  // The test is made on the uncleaned name, so "Box.Mesh.Internal" becomes "box.mesh.internal."
  // without the domain being appended a second time.
  if (name.ends_with("." + std::string(domain))) return clean + ".";
  return clean + "." + std::string(domain) + ".";
}

std::string MeshName(std::string_view host, std::string_view domain) {
  // meshFQDN expects a normalised domain, so it is normalised here.
  return std::string(dropTrailingDot(meshFQDN(host, normalizeDomain(domain))));
}

std::string extractIPFromPTR(std::string_view name) {
  const auto parts = splitDots(name);
  if (parts.size() < 4) return {};
  // Only the four labels right before in-addr.arpa name an address: 4.3.2.100.x.100.in-addr.arpa.
  // must not be answered as 100.2.3.4.
  const bool bare = parts.size() == 4;
  const bool reverseName = (parts.size() == 6 || (parts.size() == 7 && parts[6].empty())) &&
                           parts[4] == "in-addr" && parts[5] == "arpa";
  if (!bare && !reverseName) return {};
  return std::string(parts[3]) + "." + std::string(parts[2]) + "." + std::string(parts[1]) + "." +
         std::string(parts[0]);
}

}  // namespace tavrin::dns
