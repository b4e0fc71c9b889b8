/*
 * Fills a buffer from OpenSSL's random generator.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tavrin::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so larger buffers are filled in chunks of at most INT_MAX
    // bytes.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Fail(std::string("random source: ") + buf);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace tavrin::crypto
