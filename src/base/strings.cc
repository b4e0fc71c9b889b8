/*
 * Trims, splits, lowercases and sanitizes text. SplitTrimmed trims each piece with TrimSpace, and
 * PrintableText uses DecodeRune for non-ASCII bytes.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace tavrin {

// The result views s; text made only of white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// For example, " a, ,b ," split on ',' gives {"a", "b"}. The final piece is taken when find
// returns npos.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t end = s.find(sep);
    std::string_view piece = TrimSpace(s.substr(0, end));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks ASCII bytes directly and decodes other bytes; a valid character from U+00A0 up is copied
// whole. A valid C1 character such as U+0085, which is two bytes, becomes a single '?'. An invalid
// byte has size 1, so each one gives its own '?'.
std::string PrintableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    if (r.valid && r.rune >= 0xa0) {
      out.append(s.substr(0, r.size));
    } else {
      out += '?';
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace tavrin
