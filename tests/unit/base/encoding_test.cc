/*
 * Checks the base64 encoders (standard with padding, URL-safe without) and the hex encoder against
 * fixed vectors and a round trip of all 256 byte values. It also checks the exact error texts that
 * bad input yields. Base64 errors name the offset of the input byte where decoding gave up; hex
 * errors name the offending byte.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Encoding, RoundTrips) {
  struct Case {
    std::vector<uint8_t> data;
    // Standard output is padded to a multiple of four symbols and URL-safe output drops the
    // padding: "f" encodes as "Zg==" and "Zg".
    std::string std64, url64, hex;
  } cases[] = {
      {Bytes(""), "", "", ""},
      {Bytes("f"), "Zg==", "Zg", "66"},
      {Bytes("fo"), "Zm8=", "Zm8", "666f"},
      {Bytes("foo"), "Zm9v", "Zm9v", "666f6f"},
      {Bytes("foob"), "Zm9vYg==", "Zm9vYg", "666f6f62"},
      {Bytes("fooba"), "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
      {Bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
      // The two alphabets differ only in the last two symbols.
      {{0xfb, 0xff, 0xbf, 0x00}, "+/+/AA==", "-_-_AA", "fbffbf00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std64);
    EXPECT_EQ(Base64Encode(c.data), c.std64);
    EXPECT_EQ(Base64URLEncode(c.data), c.url64);
    EXPECT_EQ(HexEncode(c.data), c.hex);
    EXPECT_EQ(Base64Decode(c.std64).value(), c.data);
    EXPECT_EQ(Base64URLDecode(c.url64).value(), c.data);
    EXPECT_EQ(HexDecode(c.hex).value(), c.data);
  }
  // A round trip over every byte value from 0 to 255 in one buffer.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)).value(), all);
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

TEST(Encoding, Base64Rejections) {
  struct Case {
    bool url;
    std::string text;
    size_t at;
  } cases[] = {
      {false, "Zm9vYg", 4},      // padding missing
      {false, "Zm9vYg=", 7},     // half the padding
      {false, std::string(43, 'A'), 40},
      {false, "Zm9v!A==", 4},
      {false, "Zm9v-_==", 4},    // URL-safe symbols
      {false, "Zm9vYmFy=", 8},   // padding after a full group
      {false, "Z===", 1},
      {false, "Zg=A", 2},
      {false, "Zg==Zg==", 4},    // data after the padding
      {false, "Zm9v\nYmFy", 4},
      {true, "Zm9vYg==", 6},     // padding where none is allowed
      {true, "Zm9vY", 4},        // one symbol cannot hold a byte
      {true, "+/8", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r);
    // The offset is where decoding stopped. For unpadded "Zm9vYg" it is 4, the start of the short
    // last group. For "Zm9vYg=" it is 7, just past the end of the input.
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(Encoding, HexRejections) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a\n", "encoding/hex: invalid byte: U+000A"},
  };
  // A bad byte is quoted as a U+ code point, followed by the character itself only when it is
  // printable; the newline case shows none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Decoding accepts uppercase digits, though encoding emits lowercase.
  EXPECT_EQ(HexDecode("ABcd").value(), (std::vector<uint8_t>{0xab, 0xcd}));
}

}  // namespace
}  // namespace tavrin
