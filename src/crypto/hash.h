// One-shot digests and comparisons that leak no timing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

using Digest = std::array<uint8_t, 32>;

// The bytes of a text, for hashing texts such as keys in base64.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest SHA256(std::span<const uint8_t> data);
Digest HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Equal length and contents, in time independent of the contents.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tavrin::crypto
