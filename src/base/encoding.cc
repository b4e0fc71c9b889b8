/*
 * Encodes and decodes base64 in two alphabets, plus hexadecimal. Encode64 packs three bytes into
 * 24 bits and emits four 6-bit symbols, with a shorter final group; Decode64 builds a reverse
 * table on each call, reads four-symbol groups and stops at padding or at the end of a partial
 * group. The public functions only choose the alphabet and whether padding is written and
 * required.
 */
#include "base/encoding.h"

#include <cstdio>

#include "base/format.h"

namespace tavrin {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::span<const uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // The padded length, which also covers the unpadded output.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // A two-byte tail yields three symbols plus one '=' when padded; a one-byte tail yields two
  // symbols plus "==".
  uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error Corrupt(size_t at) { return Error(Format("illegal base64 data at input byte %d", at)); }

// Reads groups of four symbols; a final group of two or three symbols must be padded
// to four with '=' when pad is set and must not be padded otherwise.
Result<std::vector<uint8_t>> Decode64(std::string_view text, std::string_view alphabet, bool pad) {
  // Bytes outside the alphabet, '=' included, stay -1, so they fail the lookup.
  int8_t lookup[256];
  for (int8_t& x : lookup) x = -1;
  for (size_t k = 0; k < alphabet.size(); ++k) lookup[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);

  std::vector<uint8_t> out;
  // The +2 covers the one or two bytes of an unpadded final group.
  out.reserve(text.size() / 4 * 3 + 2);
  size_t si = 0;
  while (si < text.size()) {
    uint32_t v = 0;
    size_t j = 0;
    bool ended = false;
    for (; j < 4; ++j) {
      if (si == text.size()) {
        // One leftover symbol carries only 6 bits, not a whole byte, so it is always refused; with
        // padding required, any short group is. The offset reported is the group's start. Empty
        // text never enters the loop and yields no bytes.
        if (j == 1 || pad) return Fail(Corrupt(si - j));
        ended = true;
        break;
      }
      unsigned char c = static_cast<unsigned char>(text[si++]);
      if (lookup[c] >= 0) {
        v = v << 6 | static_cast<uint32_t>(lookup[c]);
        continue;
      }
      // '=' is allowed only when padding is on and only after at least two symbols of the group.
      if (c != '=' || !pad) return Fail(Corrupt(si - 1));
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {  // "==" expected
        if (si == text.size()) return Fail(Corrupt(text.size()));
        if (text[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      // Only the end of input may follow padding.
      if (si < text.size()) return Fail(Corrupt(si));  // data after the padding
      ended = true;
      break;
    }
    if (!ended) {
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      continue;
    }
    // Aligns a partial group as if it were full: two symbols give one byte, three give two.
    v <<= 6 * (4 - j);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (j == 3) out.push_back(static_cast<uint8_t>(v >> 8));
    break;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is also shown quoted, e.g. 'g' as "U+0067 'g'".
Error InvalidHexByte(char c) {
  auto b = static_cast<unsigned char>(c);
  char buf[32];
  if (b >= 0x20 && b < 0x7f) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", b, b);
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X", b);
  }
  return Error(Format("encoding/hex: invalid byte: %s", buf));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) { return Encode64(data, kStdAlphabet, true); }
Result<std::vector<uint8_t>> Base64Decode(std::string_view text) { return Decode64(text, kStdAlphabet, true); }
std::string Base64URLEncode(std::span<const uint8_t> data) { return Encode64(data, kURLAlphabet, false); }
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text) { return Decode64(text, kURLAlphabet, false); }

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0) return Fail(InvalidHexByte(text[i]));
    if (lo < 0) return Fail(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // An invalid last character is reported before the odd length: "abc" gives the odd-length error,
  // "abg" the invalid byte 'g'.
  if (i < text.size()) {
    if (HexValue(text[i]) < 0) return Fail(InvalidHexByte(text[i]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace tavrin
