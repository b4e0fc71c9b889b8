/*
 * Checks a DNS domain's total length (253 bytes), each label's length (63), its edges and its
 * characters, and fails with a message quoting the domain. The domain is split on dots, and each
 * label is walked one UTF-8 character at a time with decodeRune. A rejected character, even a
 * multi-byte one, is reported whole through quoteRune rather than as a stray byte.
 */
#include <cstdint>

#include "base/format.h"
#include "platform/platform.h"

namespace tavrin::platform {
namespace {

// The UTF-8 character starting at s[i] and its length in bytes; a byte that does not start
// a valid sequence is one character of its own, shown as the replacement character.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte sets the length: 0xc2 to 0xdf means two bytes, 0xe0 to 0xef three, 0xf0 to 0xf4
  // four; 0x80 to 0xc1 give 0 and are rejected.
  size_t len = b >= 0xf0 && b < 0xf5 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  // 0x7f >> len keeps the lead byte's payload bits: mask 0x1f for two bytes, 0x0f for three, 0x07
  // for four.
  uint32_t r = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1};
    r = (r << 6) | (c & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms such as a three-byte encoding of a value below 0x800, values past
  // 0x10ffff and surrogates; each rejection consumes one byte so scanning resumes at the next.
  if (r < kMin[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0xfffd, 1};
  return {r, len};
}

// The inverse of decodeRune: U+00E9 becomes 0xc3 0xa9.
std::string encodeRune(uint32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
  return out;
}

// A character as a quoted character literal: 'x', '\'', '\t', '\x01', 'é'.
std::string quoteRune(uint32_t r) {
  switch (r) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits from the low byte, used only by the escaped forms below, for example 0x01 as
  // '\x01'.
  std::string hex{kHex[(r >> 4) & 15], kHex[r & 15]};
  if (r < 0x20 || r == 0x7f) return "'\\x" + hex + "'";
  if (r >= 0x80 && r < 0xa0) return "'\\u00" + hex + "'";
  return "'" + encodeRune(r) + "'";
}

bool labelChar(uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-';
}

}  // namespace

Status ValidateDNSDomain(std::string_view domain) {
  if (domain.empty()) return Fail("dns domain is empty");
  if (domain.size() > 253) return Fail(Format("dns domain %q is longer than 253 characters", domain));
  // With the edges checked here, the empty-label check below only meets interior gaps such as
  // "a..b".
  if (domain.front() == '.' || domain.back() == '.') {
    return Fail(Format("dns domain %q has a leading or trailing dot", domain));
  }
  size_t start = 0;
  // After the last label, start becomes size + 1 and the loop ends: for "a.b" the labels are "a"
  // (start then 2) and "b" (start then 4).
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    std::string_view label = domain.substr(start, dot - start);
    if (label.empty()) return Fail(Format("dns domain %q has an empty label", domain));
    if (label.size() > 63) return Fail(Format("dns domain %q has a label longer than 63 characters", domain));
    if (label.front() == '-' || label.back() == '-') {
      return Fail(Format("dns domain %q has a label starting or ending with a hyphen", domain));
    }
    // Every non-ASCII character fails labelChar, but it is decoded whole so the message can show
    // 'é' rather than a lone byte.
    for (size_t i = 0; i < label.size();) {
      auto [r, len] = decodeRune(label, i);
      if (!labelChar(r)) {
        return Fail(Format("dns domain %q contains an invalid character %s", domain, quoteRune(r)));
      }
      i += len;
    }
    start = dot + 1;
  }
  return {};
}

}  // namespace tavrin::platform
