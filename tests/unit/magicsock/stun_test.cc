/*
 * Tests the STUN codec on hand-built messages and the RFC 5769 samples. Message wraps hex
 * attribute bytes in a 20-byte header, so cases control attribute order, padding and declared
 * length apart from the datagram's real size. parseSTUNResponse is checked for the first usable
 * address and for its three refusal messages, parseMappedAddr for a single attribute value,
 * isSTUNMessage for the header check, and the request and response builders for round trips
 * through the parsers.
 */
#include "magicsock/stun.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "stun_wire.h"

namespace tavrin::magicsock {
namespace {

using testing::Hex;
using testing::kRFC5769TxID;

const STUNTxID kTx = testing::TxID("00010203 04050607 08090a0b");

// A message of the given type whose length field counts exactly the attribute bytes.
std::vector<uint8_t> Message(std::string_view type, std::string_view attrs, const STUNTxID& tx = kTx) {
  // Layout: two type bytes, the attribute length as two big-endian bytes, the magic cookie, the
  // 12-byte transaction ID, then the attributes. For kMapped's 12 bytes the length field is 00 0c
  // and the message is 32 bytes.
  std::vector<uint8_t> a = Hex(attrs);
  std::vector<uint8_t> m = Hex(type);
  m.push_back(static_cast<uint8_t>(a.size() >> 8));
  m.push_back(static_cast<uint8_t>(a.size()));
  for (uint8_t b : Hex("2112a442")) m.push_back(b);
  m.insert(m.end(), tx.begin(), tx.end());
  m.insert(m.end(), a.begin(), a.end());
  return m;
}

std::vector<uint8_t> Response(std::string_view attrs) { return Message("0101", attrs); }

// 203.0.113.7:3333 as MAPPED-ADDRESS and 192.0.2.1:32853 as XOR-MAPPED-ADDRESS under kTx's
// cookie half (IPv4 is masked by the cookie only).
constexpr std::string_view kMapped = "00010008 00010d05 cb007107";
constexpr std::string_view kXorMapped = "00200008 0001a147 e112a643";

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Whichever of MAPPED-ADDRESS and XOR-MAPPED-ADDRESS comes first and decodes wins; attributes that
// fail to decode, or are of other types, are stepped over by their declared length rounded up to
// four.
TEST(STUN, ParseResponseFindsTheFirstUsableAddress) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string want;
    // Cases built with Response carry kTx; the RFC samples carry their own ID.
    STUNTxID tx = kTx;
  } cases[] = {
      {"RFC 5769 IPv4 sample", testing::kRFC5769IPv4Response, "192.0.2.1:32853", kRFC5769TxID},
      {"RFC 5769 IPv6 sample, transaction ID in the mask", testing::kRFC5769IPv6Response,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853", kRFC5769TxID},
      {"XOR-MAPPED-ADDRESS alone", Response(kXorMapped), "192.0.2.1:32853"},
      {"MAPPED-ADDRESS before XOR-MAPPED-ADDRESS", Response(Join({kMapped, kXorMapped})), "203.0.113.7:3333"},
      {"XOR-MAPPED-ADDRESS before MAPPED-ADDRESS", Response(Join({kXorMapped, kMapped})), "192.0.2.1:32853"},
      {"unknown family skipped for the next attribute", Response(Join({"00200008 0003a147 e112a643", kMapped})),
       "203.0.113.7:3333"},
      {"too short a value skipped", Response(Join({"00010003 00010d00", kXorMapped})), "192.0.2.1:32853"},
      {"IPv6 family with an IPv4-sized value skipped", Response(Join({"00200008 0002a147 e112a643", kMapped})),
       "203.0.113.7:3333"},
      {"odd value length padded to four", Response(Join({"80220005 68656c6c 6f000000", kMapped})),
       "203.0.113.7:3333"},
      {"other attributes skipped", Response(Join({"80280004 c07d4c96 80290008 932ff9b1 51263b36", kXorMapped})),
       "192.0.2.1:32853"},
      {"IPv4-mapped IPv6 result becomes IPv4",
       Response("00200014 000283bb 2112a442 00010203 0405f9f8 ce3a6e0c"), "198.51.100.7:41641"},
      {"plain IPv4-mapped IPv6 result becomes IPv4",
       Response("00010014 0002a2a9 00000000 00000000 0000ffff c6336407"), "198.51.100.7:41641"},
      {"bytes after the declared length are ignored", [] {
         // The extra XOR-MAPPED-ADDRESS lies past the length field, so only the MAPPED-ADDRESS
         // inside it is seen.
         auto m = Response(kMapped);
         for (uint8_t b : Hex(kXorMapped)) m.push_back(b);
         return m;
       }(),
       "203.0.113.7:3333"},
  };
  for (const auto& c : cases) {
    auto got = parseSTUNResponse(c.datagram);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->mapped.String(), c.want) << c.name;
    EXPECT_EQ(got->txID, c.tx) << c.name;
  }
}

// Header problems give notSTUN, a declared length beyond the datagram gives truncated, and a
// message whose attributes yield no decodable address gives noAddr, even when an attribute or its
// padding runs past the end.
TEST(STUN, ParseResponseRefusals) {
  const std::string notSTUN = "magicsock: not a STUN message";
  const std::string truncated = "magicsock: truncated STUN message";
  const std::string noAddr = "magicsock: STUN response has no mapped address";
  // with and cut take the vector by value, so each case alters its own copy.
  auto with = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
    m[at] = v;
    return m;
  };
  auto cut = [](std::vector<uint8_t> m, size_t n) {
    m.resize(n);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string want;
  } cases[] = {
      {"empty", {}, notSTUN},
      {"19 bytes", cut(Response(""), 19), notSTUN},
      {"top bit of the first byte", with(Response(kMapped), 0, 0x81), notSTUN},
      {"second bit of the first byte", with(Response(kMapped), 0, 0x41), notSTUN},
      {"wrong magic cookie", with(Response(kMapped), 7, 0x43), notSTUN},
      {"Binding Request (RFC 5769 sample)", testing::kRFC5769Request, notSTUN},
      {"Binding Error Response", Message("0111", kMapped), notSTUN},
      {"declared length beyond the datagram", cut(Response(kMapped), 31), truncated},
      {"no attributes", Response(""), noAddr},
      {"only other attributes", Response("8022000b 74657374 20766563 746f7220"), noAddr},
      {"attribute longer than the message", Response("00010010 00010d05 cb007107"), noAddr},
      {"declared length cuts the attribute", [&] {
         // Declared length 8 is shorter than kMapped's 12 bytes although the datagram holds them
         // all; the result is noAddr, not truncated, because only the declared length bounds the
         // attributes.
         auto m = Response(kMapped);
         m[3] = 8;  // the value ends four bytes past the message
         return m;
       }(),
       noAddr},
      {"padding runs past the end", Response("80220005 68656c6c 6f"), noAddr},
      {"three stray bytes", Response("000100"), noAddr},
      {"unknown family only", Response("00010008 00030d05 cb007107"), noAddr},
      {"IPv6 family, 12 address bytes", Response("00010010 00020d05 cb007107 00000000 00000000"), noAddr},
  };
  for (const auto& c : cases) {
    auto got = parseSTUNResponse(c.datagram);
    // gtest streams the message only when the assertion fails, so got is dereferenced only if it
    // wrongly holds a value.
    ASSERT_FALSE(got) << c.name << " gave " << got->mapped.String();
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// parseMappedAddr reads a bare attribute value: the family in byte 1, the port in bytes 2 and 3,
// the address from byte 4; byte 0 and trailing bytes are ignored. Too short for its family means
// truncated; family 0 means no address.
TEST(STUN, ParseMappedAddr) {
  struct Case {
    const char* name;
    std::string value;
    bool xored;
    std::string want;  // address text, or the error
  } cases[] = {
      {"plain IPv4", "00010d05 cb007107", false, "203.0.113.7:3333"},
      {"the first byte is ignored", "ff010d05 cb007107", false, "203.0.113.7:3333"},
      {"XOR IPv4 uses the cookie", "0001a147 e112a643", true, "192.0.2.1:32853"},
      {"XOR IPv6 uses cookie and transaction ID", "0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9", true,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"longer value, address read from byte 4", "00010d05 cb007107 ffffffff", false, "203.0.113.7:3333"},
      {"three bytes", "00010d", false, "magicsock: truncated STUN message"},
      {"family 0", "00000d05 cb007107", false, "magicsock: STUN response has no mapped address"},
      {"IPv4 short of a byte", "00010d05 cb0071", false, "magicsock: truncated STUN message"},
      {"IPv6 short of a byte", "00020d05 20010db8 00000000 00000000 000000", false,
       "magicsock: truncated STUN message"},
  };
  for (const auto& c : cases) {
    // Every case gets kRFC5769TxID, but only the XOR IPv6 case depends on it, since IPv4 is masked
    // by the cookie alone.
    auto got = parseMappedAddr(Hex(c.value), c.xored, kRFC5769TxID);
    // One string holds either the address or the error, so both outcomes compare against want.
    EXPECT_EQ(got ? got->String() : got.error().message(), c.want) << c.name;
  }
}

// The check needs at least 20 bytes, the two top bits of byte 0 clear and the cookie at bytes 4 to
// 7: 63 is 0x3f and passes, 64 is 0x40 and fails. Neither a disco frame nor a WireGuard initiation
// passes.
TEST(STUN, IsSTUNMessage) {
  // A 20-byte Binding Request header with a zero length field; each case changes one byte or the
  // size.
  auto base = Hex("00010000 2112a442 00000000 00000000 00000000");
  auto with = [&](size_t at, uint8_t v) {
    auto m = base;
    m[at] = v;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool want;
  } cases[] = {
      {"bare request", base, true},
      {"first byte 63", with(0, 63), true},
      {"first byte 64", with(0, 64), false},
      {"cookie byte changed", with(5, 0x13), false},
      {"19 bytes", std::vector<uint8_t>(base.begin(), base.end() - 1), false},
      {"disco frame", Hex("44495343 0101 0000 2112a442 0000000000000000 0000000000000000"), false},
      // A WireGuard initiation starts 01 00 00 00 and carries its sender index at bytes 4 to 7.
      {"WireGuard initiation", Hex("01000000 5a5a5a5a 00000000 00000000 00000000"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSTUNMessage(c.datagram), c.want) << c.name;
}

TEST(STUN, NewRequestIsABareBindingRequestWithAFreshID) {
  auto a = newSTUNRequest();
  auto b = newSTUNRequest();
  ASSERT_TRUE(a && b);
  // Type 0001, length zero, then the cookie: the request carries no attributes.
  EXPECT_EQ(HexEncode(std::span(a->packet).first(8)), "000100002112a442");
  // The transaction ID fills bytes 8 to 19.
  EXPECT_TRUE(std::equal(a->txID.begin(), a->txID.end(), a->packet.begin() + 8));
  EXPECT_NE(a->txID, b->txID);
  EXPECT_TRUE(isSTUNMessage(a->packet));
  EXPECT_EQ(parseSTUNBindingRequest(a->packet), a->txID);
}

// parseSTUNBindingRequest is stricter than parseSTUNResponse: the datagram must be exactly 20
// bytes plus the declared length, that length a multiple of four, the type a Binding Request and
// the top bits clear.
TEST(STUN, BindingRequestAsAResponderSeesIt) {
  // One extra byte makes the datagram longer than its header declares.
  auto grown = [](std::vector<uint8_t> m) {
    m.push_back(0);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<STUNTxID> want;
  } cases[] = {
      {"RFC 5769 request with attributes", testing::kRFC5769Request, kRFC5769TxID},
      {"bare request", Message("0001", ""), kTx},
      {"a response is not answered", testing::kRFC5769IPv4Response, std::nullopt},
      {"datagram longer than declared", grown(Message("0001", "")), std::nullopt},
      {"datagram shorter than declared", std::vector<uint8_t>(testing::kRFC5769Request.begin(),
                                                              testing::kRFC5769Request.end() - 4),
       std::nullopt},
      {"length off the four-byte grid", Message("0001", "000000"), std::nullopt},
      {"first byte with the top bits set", Hex("c0010000 2112a442 00010203 04050607 08090a0b"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSTUNBindingRequest(c.datagram), c.want) << c.name;
}

TEST(STUN, BindingResponseMatchesRFC5769AndParsesBack) {
  struct Case {
    std::string addr;
    std::string wire;
    std::string parsed;
  } cases[] = {
      {"192.0.2.1:32853", "0101000c 2112a442 b7e7a701 bc34d686 fa87dfae 00200008 0001a147 e112a643",
       "192.0.2.1:32853"},
      {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       "01010018 2112a442 b7e7a701 bc34d686 fa87dfae 00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9",
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      // A dual-stack responder sees IPv4 senders as IPv4-mapped; they are told plain IPv4.
      {"[::ffff:192.0.2.1]:32853", "0101000c 2112a442 b7e7a701 bc34d686 fa87dfae 00200008 0001a147 e112a643",
       "192.0.2.1:32853"},
  };
  for (const auto& c : cases) {
    // The output holds only an XOR-MAPPED-ADDRESS, so its length field reads 000c for IPv4 and
    // 0018 for IPv6, matching that attribute in the RFC 5769 samples.
    auto out = stunBindingResponse(kRFC5769TxID, netip::AddrPort::Parse(c.addr).value());
    EXPECT_EQ(HexEncode(out), HexEncode(Hex(c.wire))) << c.addr;
    // Parsing the output back recovers the address and transaction ID, an IPv4-mapped input coming
    // back as plain IPv4.
    auto back = parseSTUNResponse(out);
    ASSERT_TRUE(back) << c.addr;
    EXPECT_EQ(back->mapped.String(), c.parsed);
    EXPECT_EQ(back->txID, kRFC5769TxID);
  }
}

}  // namespace
}  // namespace tavrin::magicsock
