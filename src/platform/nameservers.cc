/*
 * Reads the nameserver lines of a resolv.conf-style file and turns each one into a host-and-port
 * string for port 53. Entries that do not parse are skipped.
 */
#include <fstream>

#include "base/netip.h"
#include "platform/platform.h"

namespace tavrin::platform {
namespace {

// A line longer than this stops the read, and the entries found before it are kept.
constexpr size_t kMaxLine = 64 * 1024;

// Splits a line on ASCII whitespace and drops empty fields; the views point into line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> NameserversFromFile(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    auto f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    std::string_view text = f[1];
    std::string_view zone;
    // The zone keeps its '%': "fe80::1%eth0" gives the address "fe80::1" and the zone "%eth0".
    if (size_t pct = text.find('%'); pct != std::string_view::npos) {
      zone = text.substr(pct);
      text = text.substr(0, pct);
    }
    auto addr = netip::Addr::Parse(text);
    // A zone is allowed only on IPv6 addresses and must hold more than the bare '%'.
    if (!addr || (!zone.empty() && (!addr->Is6() || zone.size() == 1))) continue;
    out.push_back(netip::JoinHostPort(addr->String() + std::string(zone), "53"));
  }
  return out;
}

std::vector<std::string> SystemNameservers() { return NameserversFromFile("/etc/resolv.conf"); }

}  // namespace tavrin::platform
