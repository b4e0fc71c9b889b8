#include "crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace tavrin::crypto {

namespace {
// These only fail when memory runs out; there is no sensible way on from there.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crypto: %s failed\n", what);
    std::abort();
  }
}
}  // namespace

Digest SHA256(std::span<const uint8_t> data) {
  Digest out;
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size(),
        "SHA-256");
  return out;
}

Digest HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest out;
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;  // HMAC wants a non-null key pointer even for an empty key
  Check(HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
             data.size(), out.data(), &len) != nullptr &&
            len == out.size(),
        "HMAC-SHA256");
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::crypto
