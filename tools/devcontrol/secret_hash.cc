/*
 * Stores secrets as a random 16-byte salt plus the HMAC-SHA256 of the secret keyed by the salt's
 * hex text. Checking splits the stored form and recomputes the digest.
 */
#include "secret_hash.h"

#include <array>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace tavrin::devcontrol {
namespace {

constexpr std::string_view kScheme = "hmac-sha256$";

// The key is the salt's hex text, not its bytes, so both sides can use the stored form directly.
std::string Digest(std::string_view salt_hex, std::string_view secret) {
  return HexEncode(crypto::HMACSHA256(crypto::AsBytes(salt_hex), crypto::AsBytes(secret)));
}

}  // namespace

Result<std::string> HashSecret(std::string_view secret) {
  std::array<uint8_t, 16> salt;
  if (auto ok = crypto::RandomBytes(salt); !ok) return Fail(ok.error());
  std::string salt_hex = HexEncode(salt);
  return std::string(kScheme) + salt_hex + "$" + Digest(salt_hex, secret);
}

bool SecretMatches(std::string_view hash, std::string_view offered) {
  // An empty offer, such as a missing Bearer value, matches nothing even against a well-formed
  // hash.
  if (offered.empty() || !hash.starts_with(kScheme)) return false;
  std::string_view rest = hash.substr(kScheme.size());
  size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return false;
  std::string want = Digest(rest.substr(0, dollar), offered);
  return crypto::ConstantTimeEqual(crypto::AsBytes(want), crypto::AsBytes(rest.substr(dollar + 1)));
}

}  // namespace tavrin::devcontrol
