#include "desktop/origin.h"

#include <algorithm>

#include "base/netip.h"
#include "base/strings.h"
#include "client/url.h"

namespace tavrin::desktop {
namespace {

// Bytes up to and including space, plus DEL; bytes from 0x80 up do not count.
bool isControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; }

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host's percent escapes decoded as URL parsers do for hosts: "%25" (the zone separator)
// and bytes from 0x80 up; an escaped ASCII byte is refused.
Result<std::string> unescapeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); i++) {
    if (host[i] != '%') {
      out += host[i];
      continue;
    }
    // A '%' needs two more characters, so "ab%2" at the end is refused.
    if (i + 2 >= host.size()) return Fail(std::string("invalid HTTP authority"));
    const int hi = hexValue(host[i + 1]), lo = hexValue(host[i + 2]);
    // For example, "%41" (hi 4) is refused, "%25" gives '%', and "%c3" gives the byte 0xC3.
    if (hi < 0 || lo < 0 || (hi < 8 && host.substr(i, 3) != "%25")) return Fail(std::string("invalid HTTP authority"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validPort(std::string_view port) {
  // Callers pass digits only. More than five digits is refused before the sum could grow, and 0 or
  // values above 65535, such as "65536", fail.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

Result<std::string> normalizeDesktopHostname(std::string_view host) {
  std::string_view address = host, zone;
  const size_t percent = host.find('%');
  const bool zoned = percent != std::string_view::npos;
  if (zoned) {
    address = host.substr(0, percent);
    zone = host.substr(percent + 1);
    // A zone may hold anything but control bytes, spaces and URL delimiters, so "fe80::1%eth0"
    // keeps "eth0".
    const bool badZone = zone.empty() || std::any_of(zone.begin(), zone.end(), [](char c) {
      return isControlOrSpace(c) || std::string_view("%[]:/\\?#@").find(c) != std::string_view::npos;
    });
    if (badZone) return Fail(std::string("invalid IPv6 zone"));
  }
  if (auto ip = netip::Addr::Parse(address)) {
    const std::string canonical = ip->Unmap().String();
    if (!zoned) return canonical;
    if (address.find(':') == std::string_view::npos) return Fail(std::string("zone is only valid for IPv6"));
    return canonical + "%" + std::string(zone);
  }
  if (zoned || host.size() > 253) return Fail(std::string("invalid HTTP hostname"));
  const std::string name = LowerASCII(host);
  // Each dot-separated label is checked, and the last search returns npos, whose substring runs to
  // the end. An empty label from a leading, doubled or trailing dot fails.
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    if (!validLabel(std::string_view(name).substr(start, dot - start))) return Fail(std::string("invalid HTTP hostname"));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

Result<std::string> normalizeDesktopAuthority(std::string_view authority, std::string_view scheme) {
  const Error invalid(std::string("invalid HTTP authority"));
  // These characters would let the URL parser read a path, query, fragment or user info, so they
  // are refused before parsing.
  if (authority.empty() || authority.find_first_of("/\\?#@") != std::string_view::npos) return Fail(invalid);
  if (std::any_of(authority.begin(), authority.end(), isControlOrSpace)) {
    return Fail(std::string("invalid whitespace in HTTP authority"));
  }
  auto url = client::ParseURL(std::string(scheme) + "://" + std::string(authority));
  if (!url || url->host.empty() || url->has_user || !url->path.empty() || !url->raw_query.empty() ||
      !url->fragment.empty()) {
    return Fail(invalid);
  }
  auto parsed = unescapeHost(url->host);
  if (!parsed) return Fail(parsed.error());
  std::string_view host = *parsed, port;
  bool hasPort = false;
  // The port is whatever follows the last colon when it is all digits: in "[::1]:8080" that is
  // "8080", while "[::1]" ends in "1]" and has no port. An empty suffix also counts as digits, so
  // "host:" fails as an invalid port.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && allDigits(host.substr(colon + 1))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    hasPort = true;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Fail(std::string("HTTP authority has no host"));
  auto name = normalizeDesktopHostname(host);
  if (!name) return Fail(name.error());
  if (hasPort) {
    if (!validPort(port)) return Fail(std::string("invalid HTTP port"));
    // Default ports are dropped, so "LOCALHOST:80" under http becomes "localhost".
    if ((port == "80" && scheme == "http") || (port == "443" && scheme == "https")) hasPort = false;
  }
  // IPv6 results contain a colon and are bracketed again, e.g. "[::1]:38524".
  std::string out = name->find(':') != std::string::npos ? "[" + *name + "]" : *name;
  if (hasPort) out += ":" + std::string(port);
  return out;
}

Result<std::string> normalizeDesktopOrigin(std::string_view text) {
  auto url = client::ParseURL(text);
  if (!url) return Fail(url.error());
  // The parser keeps an empty query or fragment invisible, so their markers are looked for here.
  const bool absoluteOrigin = (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
                              !url->has_user && url->opaque.empty() && url->path.empty() &&
                              text.find_first_of("?#") == std::string_view::npos;
  if (!absoluteOrigin) return Fail(std::string("must be an absolute HTTP(S) origin"));
  auto authority = normalizeDesktopAuthority(url->host, url->scheme);
  if (!authority) return Fail(authority.error());
  // The result has no path or trailing slash, which is the form the handler compares Origin
  // headers against.
  return url->scheme + "://" + *authority;
}

}  // namespace tavrin::desktop
