/*
 * Parses and prints IPv4 and IPv6 addresses, prefixes and host:port pairs. An Addr holds sixteen
 * bytes and a bit length of 32, 128 or 0 (invalid); IPv4 uses the first four bytes and leaves the
 * rest zero. Addr::Parse sends text without a colon to ParseV4 and any other text to ParseV6, then
 * builds the result with From4 or From16. Prefix pairs an Addr with a bit count and does all
 * matching by comparing masked copies. AddrPort adds a port, using SplitHostPort and JoinHostPort,
 * which put brackets around IPv6 hosts.
 */
#include "base/netip.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace tavrin::netip {

namespace {

// Reads exactly four dot-separated decimal parts of 0 to 255, and the text must end after the
// fourth, so "1.2.3" and "1.2.3.4." both fail. The range check runs after each digit, so a long
// run of digits stops as soon as it passes 255.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zeros are ambiguous
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Returns the value of a hex digit in either case, or -1. ParseV6 uses the -1 both to end a group
// and to reject text.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes each hex group as two big-endian bytes at n and records in ellipsis the byte offset where
// "::" stood; at the end the bytes after that offset move to the end and the gap is zeroed.
// Example "1::2": bytes 00 01 00 02 with ellipsis 2 and n 4, so 00 02 moves to bytes 14 and 15 and
// bytes 2 to 13 become zero.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;
  int n = 0;  // bytes written
  size_t i = 0;
  // A leading "::" is handled here because the loop below expects a group before every colon; "::"
  // alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    int digits = 0;
    while (i < s.size() && HexVal(s[i]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexVal(s[i]));
      if (++digits > 4) return false;
      ++i;
    }
    if (digits == 0) return false;
    // The digits just read are parsed again, this time as the first decimal part of a dotted quad;
    // n > 12 means fewer than four bytes are left for it.
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (n > 12) return false;
      std::array<uint8_t, 4> v4;
      if (!ParseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[n++] = v4[k];
      // The dotted quad must end the text, so parsing stops here.
      i = s.size();
      break;
    }
    // A ninth group fails.
    if (n >= 16) return false;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon marks "::". Only one is allowed, and "::" at the end finishes the address; a
    // single colon at the end fails.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // With "::", it must stand for at least one zero group, so sixteen written bytes fail; without
  // it, all sixteen bytes must be written. The copy runs backward because source and target can
  // overlap and the target lies further right.
  if (ellipsis >= 0) {
    if (n == 16) return false;
    int tail = n - ellipsis;
    for (int k = 0; k < tail; ++k) out[15 - k] = out[n - 1 - k];
    for (int k = ellipsis; k < 16 - tail; ++k) out[k] = 0;
  } else if (n != 16) {
    return false;
  }
  return true;
}

}  // namespace

// Only the first four bytes are set; the other twelve keep their zero default.
Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  for (int i = 0; i < 4; ++i) a.b_[i] = b[i];
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

// Most significant byte first: 0x0A010203 gives 10.1.2.3.
Addr Addr::FromV4Uint(uint32_t v) {
  return From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)});
}

// Any colon in the text decides the family; a failure in either parser gives the same message.
Result<Addr> Addr::Parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (ParseV4(s, b)) return From4(b);
  } else {
    std::array<uint8_t, 16> b;
    if (ParseV6(s, b)) return From16(b);
  }
  return Fail(Format("ParseAddr(%q): unable to parse IP", s));
}

// True only for ::ffff:a.b.c.d, meaning ten zero bytes followed by two 0xff bytes.
bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

// Reads the first four bytes as a big-endian number, the reverse of FromV4Uint.
uint32_t Addr::V4Uint() const {
  return (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
}

bool Addr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (b_[i]) return false;
  return b_[15] == 1;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i)
    if (b_[i]) return false;
  return true;
}

// IPv6 groups are printed in lower-case hex without leading zeros.
std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[0], b_[1], b_[2], b_[3]);
    return buf;
  }
  if (Is4In6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  // Longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  // Finds the first longest run of at least two zero groups. A later run of the same length is not
  // chosen, and a single zero group prints as "0": 2001:db8:0:0:1:0:0:1 prints as
  // 2001:db8::1:0:0:1.
  for (int g = 0; g < 8;) {
    if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && b_[2 * g] == 0 && b_[2 * g + 1] == 0) ++g;
      if (g - start > best_len && g - start >= 2) {
        best = start;
        best_len = g - start;
      }
    } else {
      ++g;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // Jumps to the run's last group; the loop's increment then moves past it.
      g += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", (unsigned{b_[2 * g]} << 8) | b_[2 * g + 1]);
    out += buf;
  }
  return out;
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(Format("netip.ParsePrefix(%q): no '/'", s));
  auto addr = Addr::Parse(s.substr(0, slash));
  if (!addr) return Fail(Format("netip.ParsePrefix(%q): %v", s, addr.error()));
  std::string_view bits_text = s.substr(slash + 1);
  int bits = 0;
  bool ok = !bits_text.empty() && bits_text.size() <= 3 && !(bits_text.size() > 1 && bits_text[0] == '0');
  for (char c : bits_text) {
    if (c < '0' || c > '9') ok = false;
    bits = bits * 10 + (c - '0');
  }
  if (!ok) return Fail(Format("netip.ParsePrefix(%q): bad bits after slash: %q", s, bits_text));
  if (bits > addr->BitLen()) return Fail(Format("netip.ParsePrefix(%q): prefix length out of range", s));
  return Prefix(*addr, bits);
}

// For each byte, keep is the number of its bits the prefix covers. With /20, bytes 0 and 1 are
// kept, byte 2 is masked with 0xf0 and byte 3 becomes zero. The family is kept.
Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.bytes();
  int n = addr_.BitLen() / 8;
  for (int i = 0; i < n; ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  Addr a = addr_.Is4() ? Addr::From4({b[0], b[1], b[2], b[3]}) : Addr::From16(b);
  return Prefix(a, bits_);
}

// Both sides are masked to this prefix's length and then compared. An address of the other family
// never matches, so a mapped IPv6 address is not in an IPv4 prefix.
bool Prefix::Contains(Addr a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Masked().addr() == Prefix(o.addr_, bits).Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

// The host is parsed without its brackets. The port must have one to five digits and be at most
// 65535; leading zeros are allowed.
Result<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(hp.error());
  auto addr = Addr::Parse(hp->first);
  if (!addr) return Fail(addr.error());
  const std::string& p = hp->second;
  if (p.empty() || p.size() > 5) return Fail(Format("invalid port %q parsing %q", p, s));
  unsigned port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Fail(Format("invalid port %q parsing %q", p, s));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(Format("invalid port %q parsing %q", p, s));
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

// JoinHostPort brackets any IPv6 text, including the ::ffff: form of a mapped address.
std::string AddrPort::String() const {
  return JoinHostPort(addr.String(), std::to_string(port));
}

// Splits at the last colon, and a bracketed host needs its ']' right before it. "[::1]:80" gives
// "::1" and "80"; "[::1]" and "[::1]x:80" lack a port; "[::1]:80:90" has too many colons. An
// unbracketed host with a colon, such as "::1:80", fails. Empty host or port text is returned as
// is.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Fail(Format("address %s: %s", hp, why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where a stray '[' or ']' would start
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != colon) return err(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  // The search skips the opening '[' of a bracketed host and starts the ']' search after its
  // closing one; for an unbracketed host both searches start at zero.
  if (hp.find('[', open_from) != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.find(']', close_from) != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// Parsed on the first call and kept for the rest of the process; the literal is a valid prefix, so
// the result can be dereferenced.
const Prefix& MeshRange() {
  static const Prefix range = *Prefix::Parse("100.64.0.0/10");
  return range;
}

}  // namespace tavrin::netip
