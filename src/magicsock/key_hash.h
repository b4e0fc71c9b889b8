// The 8-byte name of a node on the wire: relay frames, disco frames and the WireGuard
// endpoint bytes carry it instead of the 44-character key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin::magicsock {

using KeyHashBytes = std::array<uint8_t, 8>;

// The first 8 bytes of SHA-256 over the node key's base64 text (not the decoded key), so
// every node derives the same name from the text the control plane hands out.
KeyHashBytes KeyHash(std::string_view nodeKey);

}  // namespace tavrin::magicsock
