/*
 * Mints and checks relay membership tokens. Verification recomputes the MAC over everything before
 * the last dot and compares it in constant time before any field is read. Only then are the
 * version, expiry and id parsed, and VerifyRelayTokenFor further requires the id to be NodeIdOf
 * the presented key.
 */
#include "relay_token.h"

#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "store.h"

namespace tavrin::devcontrol {
namespace {

std::string Mac(std::string_view signed_part, std::span<const uint8_t> secret) {
  return Base64URLEncode(crypto::HMACSHA256(secret, crypto::AsBytes(signed_part)));
}

}  // namespace

std::string MintRelayToken(std::string_view node_id, std::chrono::system_clock::time_point expiry,
                           std::span<const uint8_t> secret) {
  // Whole seconds since the epoch; any fraction is dropped.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  std::string signed_part = Format("v1.%s.%d", std::string(node_id), seconds);
  return signed_part + "." + Mac(signed_part, secret);
}

Result<std::string> VerifyRelayToken(std::string_view token, std::chrono::system_clock::time_point now,
                                     std::span<const uint8_t> secret) {
  // base64url output has no dots, so the MAC always follows the last one.
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return Fail("relay token: malformed");
  std::string_view signed_part = token.substr(0, last);
  std::string want = Mac(signed_part, secret);
  if (!crypto::ConstantTimeEqual(crypto::AsBytes(want), crypto::AsBytes(token.substr(last + 1)))) {
    return Fail("relay token: bad signature");
  }
  // Authentic, so the fields are ours: "v1", the id (without dots), the expiry.
  size_t first = signed_part.find('.');
  size_t second = signed_part.rfind('.');
  // For "v1.n7.900", first is 2 and second is 5, giving id "n7" and expiry "900". With only one
  // dot, first equals second and there is no id field.
  if (first == std::string_view::npos || first == second || signed_part.substr(0, first) != "v1") {
    return Fail("relay token: malformed");
  }
  int64_t expiry = 0;
  std::string_view exp_text = signed_part.substr(second + 1);
  auto [ptr, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), expiry);
  // The whole field must parse, so "900x" or an empty field is refused.
  if (ec != std::errc() || ptr != exp_text.data() + exp_text.size()) return Fail("relay token: malformed");
  // A token is dead from its expiry second on, not only after it.
  if (std::chrono::system_clock::time_point(std::chrono::seconds(expiry)) <= now) return Fail("relay token: expired");
  return std::string(signed_part.substr(first + 1, second - first - 1));
}

Status VerifyRelayTokenFor(std::string_view token, std::string_view node_key,
                           std::chrono::system_clock::time_point now, std::span<const uint8_t> secret) {
  auto id = VerifyRelayToken(token, now, secret);
  if (!id) return Fail(id.error());
  if (*id != NodeIdOf(node_key)) return Fail("relay token: issued to another node");
  return {};
}

}  // namespace tavrin::devcontrol
