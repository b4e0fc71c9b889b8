/*
 * Range-checks MTU and port values taken as int64_t, so out-of-range input is refused before any
 * narrowing. Also trims and validates the update URL.
 */
#include "client/settings.h"

#include "base/format.h"
#include "base/strings.h"
#include "client/url.h"

namespace tavrin::client {

Status ValidateMTU(int64_t mtu) {
  if (mtu < kMinMTU || mtu > kMaxMTU) return Fail(Format("mtu must be between %d and %d", kMinMTU, kMaxMTU));
  return {};
}

Status ValidateListenPort(int64_t port) {
  if (port < 0 || port > 65535) return Fail(std::string("port must be between 0 and 65535"));
  return {};
}

Result<std::string> NormalizeUpdateURL(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // Blank input succeeds with an empty string. Otherwise the trimmed text, not the raw text, is
  // returned.
  if (trimmed.empty()) return std::string();
  auto u = ParseURL(trimmed);
  if (!u || !IsAbsoluteHTTPSURL(*u)) {
    return Fail(std::string("update URL must be an absolute HTTPS URL without user info"));
  }
  return std::string(trimmed);
}

}  // namespace tavrin::client
