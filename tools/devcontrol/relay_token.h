// Relay membership tokens: "v1.<node id>.<expiry unix seconds>.<mac>", the MAC being the
// unpadded base64url HMAC-SHA256 of the first three fields under the control plane's secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::devcontrol {

std::string MintRelayToken(std::string_view node_id, std::chrono::system_clock::time_point expiry,
                           std::span<const uint8_t> secret);
// The node id of an authentic token that has not expired at now.
Result<std::string> VerifyRelayToken(std::string_view token, std::chrono::system_clock::time_point now,
                                     std::span<const uint8_t> secret);

// The token is authentic, unexpired at now and was issued to the node with this node key.
Status VerifyRelayTokenFor(std::string_view token, std::string_view node_key,
                           std::chrono::system_clock::time_point now, std::span<const uint8_t> secret);

}  // namespace tavrin::devcontrol
