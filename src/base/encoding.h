// Base64 (standard with padding, URL-safe without) and lower-case hexadecimal.
// Decoders are strict: anything but the exact alphabet and padding is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

std::string Base64Encode(std::span<const uint8_t> data);
// Errors read "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
// Either case is accepted. Errors read "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace tavrin
