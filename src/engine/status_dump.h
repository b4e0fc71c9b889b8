// Per-peer counters read back from the device's configuration dump.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::engine {

struct PeerStatus {
  std::string PublicKey;  // lower-case hex, as the device prints it
  std::string Endpoint;
  int64_t LastHandshakeSec = 0;  // Unix seconds; 0 = never
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  bool HasHandshake() const { return LastHandshakeSec > 0; }
  bool operator==(const PeerStatus&) const = default;
};

// The peers of a dump, in the device's order; the interface's own lines are skipped and a
// counter that is not a decimal number reads as 0.
std::vector<PeerStatus> parseStatus(std::string_view dump);

}  // namespace tavrin::engine
