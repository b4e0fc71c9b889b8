// UTF-8 decoding with the usual rule for bad input: each byte that does not start a
// valid sequence counts as one replacement character.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

struct DecodedRune {
  char32_t rune;  // U+FFFD when invalid
  size_t size;    // bytes consumed, at least 1 for non-empty input
  bool valid;
};

// The first character of s (s must not be empty).
DecodedRune DecodeRune(std::string_view s);
// The number of characters in s.
size_t RuneCount(std::string_view s);

}  // namespace tavrin
