/*
 * Builds and parses STUN Binding messages over raw byte spans. Both parsers share the header check
 * in isSTUNOfType and take the transaction ID from bytes 8 to 19. Address attributes go through
 * parseMappedAddr, which removes the XOR mask that xorMask builds from the cookie and transaction
 * ID; stunBindingResponse applies that same mask.
 */
#include "magicsock/stun.h"

#include <algorithm>

#include "crypto/random.h"
#include "magicsock/wire.h"

namespace tavrin::magicsock {

namespace {

// The cookie sits at bytes 4 to 7 of every header built or accepted here. Its first two bytes,
// 0x21 0x12, are also the port's XOR mask.
constexpr std::array<uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXORMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 1;
constexpr uint8_t kFamilyIPv6 = 2;

// Fixed values, so refusing a datagram allocates nothing.
const Error& errNotSTUN() {
  static const Error e = Error::Sentinel("magicsock: not a STUN message");
  return e;
}
const Error& errTruncated() {
  static const Error e = Error::Sentinel("magicsock: truncated STUN message");
  return e;
}
const Error& errNoMappedAddr() {
  static const Error e = Error::Sentinel("magicsock: STUN response has no mapped address");
  return e;
}

// Reads bytes 4 to 7 without a bounds check. Every caller tests for a full 20-byte header first,
// and && stops before this call on a short datagram.
bool hasCookie(std::span<const uint8_t> b) { return std::equal(kMagicCookie.begin(), kMagicCookie.end(), b.begin() + 4); }

// Header checks shared by both directions: length, the two zero top bits, the cookie, the type.
bool isSTUNOfType(std::span<const uint8_t> b, uint16_t type) {
  return b.size() >= kSTUNHeaderSize && (b[0] & 0xC0) == 0 && hasCookie(b) && wire::Get16(b.data()) == type;
}

STUNTxID txIDOf(std::span<const uint8_t> b) {
  STUNTxID id;
  std::copy_n(b.begin() + 8, id.size(), id.begin());
  return id;
}

// The XOR mask of an address: the cookie, then the transaction ID.
std::array<uint8_t, 16> xorMask(const STUNTxID& txID) {
  std::array<uint8_t, 16> mask;
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), mask.begin());
  // Sixteen bytes cover an IPv6 address; an IPv4 address uses only the first 4, which are the
  // cookie alone.
  std::copy(txID.begin(), txID.end(), mask.begin() + 4);
  return mask;
}

}  // namespace

bool isSTUNMessage(std::span<const uint8_t> datagram) {
  return datagram.size() >= kSTUNHeaderSize && datagram[0] < 64 && hasCookie(datagram);
}

Result<STUNRequest> newSTUNRequest() {
  // Zero-initialised, so the length field at bytes 2 and 3 stays 0: a header with no attributes.
  STUNRequest req{};
  if (auto r = crypto::RandomBytes(req.txID); !r) return Fail(r.error());
  wire::Put16(req.packet.data(), kBindingRequest);
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), req.packet.begin() + 4);
  std::copy(req.txID.begin(), req.txID.end(), req.packet.begin() + 8);
  return req;
}

Result<STUNResponse> parseSTUNResponse(std::span<const uint8_t> datagram) {
  if (!isSTUNOfType(datagram, kBindingSuccess)) return Fail(errNotSTUN());
  STUNTxID txID = txIDOf(datagram);
  size_t length = wire::Get16(datagram.data() + 2);
  if (datagram.size() < kSTUNHeaderSize + length) return Fail(errTruncated());
  std::span<const uint8_t> rest = datagram.subspan(kSTUNHeaderSize, length);
  // Each attribute is a 2-byte type, a 2-byte length and the value. One that overruns the
  // remaining bytes ends the search; one whose address does not parse is skipped for the next.
  while (rest.size() >= 4) {
    uint16_t type = wire::Get16(rest.data());
    size_t valueLen = wire::Get16(rest.data() + 2);
    if (4 + valueLen > rest.size()) break;
    if (type == kAttrMappedAddress || type == kAttrXORMappedAddress) {
      auto addr = parseMappedAddr(rest.subspan(4, valueLen), type == kAttrXORMappedAddress, txID);
      if (addr) return STUNResponse{*addr, txID};
    }
    // Values are padded to four bytes: a 5-byte value occupies 4 + 8 = 12 bytes. A final attribute
    // missing its padding ends the loop.
    size_t step = 4 + ((valueLen + 3) & ~size_t{3});
    if (step > rest.size()) break;
    rest = rest.subspan(step);
  }
  return Fail(errNoMappedAddr());
}

Result<netip::AddrPort> parseMappedAddr(std::span<const uint8_t> value, bool xored, const STUNTxID& txID) {
  if (value.size() < 4) return Fail(errTruncated());
  size_t addrLen = 0;
  if (value[1] == kFamilyIPv4) {
    addrLen = 4;
  } else if (value[1] == kFamilyIPv6) {
    addrLen = 16;
  } else {
    // An unknown family counts as no address, so parseSTUNResponse moves on to the next attribute.
    return Fail(errNoMappedAddr());
  }
  if (value.size() < 4 + addrLen) return Fail(errTruncated());
  uint16_t port = wire::Get16(value.data() + 2);
  std::array<uint8_t, 16> bytes{};
  std::copy_n(value.begin() + 4, addrLen, bytes.begin());
  if (xored) {
    port ^= 0x2112;
    auto mask = xorMask(txID);
    for (size_t i = 0; i < addrLen; ++i) bytes[i] ^= mask[i];
  }
  netip::Addr addr = addrLen == 4 ? netip::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]})
                                  : netip::Addr::From16(bytes);
  // Unmap makes an IPv4-mapped IPv6 answer read as the plain IPv4 endpoint.
  return netip::AddrPort{addr.Unmap(), port};
}

std::optional<STUNTxID> parseSTUNBindingRequest(std::span<const uint8_t> datagram) {
  if (!isSTUNOfType(datagram, kBindingRequest)) return std::nullopt;
  size_t length = wire::Get16(datagram.data() + 2);
  // Attributes are padded to four bytes, so a length off that grid is not STUN.
  if (length % 4 != 0 || datagram.size() != kSTUNHeaderSize + length) return std::nullopt;
  return txIDOf(datagram);
}

std::vector<uint8_t> stunBindingResponse(const STUNTxID& txID, const netip::AddrPort& mapped) {
  netip::Addr addr = mapped.addr.Unmap();
  size_t addrLen = addr.Is4() ? 4 : 16;
  // Header, then the 4-byte attribute header, then reserved, family and port, then the address: 32
  // bytes for IPv4, 44 for IPv6.
  std::vector<uint8_t> out(kSTUNHeaderSize + 8 + addrLen);
  uint8_t* p = out.data();
  wire::Put16(p, kBindingSuccess);
  wire::Put16(p + 2, static_cast<uint16_t>(8 + addrLen));
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), p + 4);
  std::copy(txID.begin(), txID.end(), p + 8);
  p += kSTUNHeaderSize;
  wire::Put16(p, kAttrXORMappedAddress);
  wire::Put16(p + 2, static_cast<uint16_t>(4 + addrLen));
  p[4] = 0;
  p[5] = addr.Is4() ? kFamilyIPv4 : kFamilyIPv6;
  wire::Put16(p + 6, mapped.port ^ 0x2112);
  auto mask = xorMask(txID);
  // The same mask parseMappedAddr removes, so parsing this response yields mapped with its address
  // unmapped.
  for (size_t i = 0; i < addrLen; ++i) p[8 + i] = addr.bytes()[i] ^ mask[i];
  return out;
}

}  // namespace tavrin::magicsock
