// IP addresses, prefixes and host:port texts, parsed and printed in the usual forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavrin::netip {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);
  static Addr FromV4Uint(uint32_t v);
  // Dotted quad, or IPv6 text (an embedded dotted quad allowed); no zones.
  static Result<Addr> Parse(std::string_view s);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address as plain IPv4; anything else unchanged.
  Addr Unmap() const;
  int BitLen() const { return bits_; }
  const std::array<uint8_t, 16>& bytes() const { return b_; }  // IPv4 in the first four
  uint32_t V4Uint() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  std::string String() const;

  auto operator<=>(const Addr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}
  // "addr/bits"; the address is kept as written (not masked).
  static Result<Prefix> Parse(std::string_view s);

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  Prefix Masked() const;
  bool Contains(Addr a) const;
  bool Overlaps(const Prefix& o) const;
  std::string String() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  static Result<AddrPort> Parse(std::string_view s);  // 1.2.3.4:5 or [::1]:5
  bool IsValid() const { return addr.IsValid(); }
  std::string String() const;
  auto operator<=>(const AddrPort&) const = default;
};

// Splits "host:port", "[v6]:port"; fails like the usual socket helpers on a missing port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host and port joined, with brackets around a host containing a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The mesh's address range, 100.64.0.0/10: every node's own address lies in it.
const Prefix& MeshRange();

}  // namespace tavrin::netip
