/*
 * Decodes one UTF-8 character at a time and rejects overlong forms, surrogates and values above
 * U+10FFFF. RuneCount steps through text by the sizes DecodeRune reports.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tavrin {

// Reads s[0] unchecked. Lead bytes 0x80 to 0xc1 and 0xf5 to 0xff fail, and only the second byte
// has a narrowed range. Each failure consumes one byte. E2 82 AC builds 2, then 0x82, then 0x20AC.
DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xfffd, 1, false};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  char32_t r;
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2, r = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3, r = c0 & 0x0f;
    if (c0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (c0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4, r = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return kBad;
  }
  // A sequence cut short by the end of s counts as one bad byte, and the next call starts at its
  // second byte.
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    uint8_t c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xbf)) return kBad;
    r = r << 6 | (c & 0x3f);
  }
  return {r, n, true};
}

// Each invalid byte counts as one character, since DecodeRune consumes exactly one byte for it.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

}  // namespace tavrin
