// What the socket layer reports about the path to each peer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "magicsock/clock.h"

namespace tavrin::magicsock {

enum class PathType { None = 0, Direct = 1, Relay = 2 };

// "none", "direct", "relay"; any other value reads "none".
std::string_view String(PathType t);

struct PathInfo {
  std::string NodeKey;
  PathType Path = PathType::None;
  netip::AddrPort DirectAddr;       // invalid unless Path is Direct
  std::chrono::nanoseconds RTT{0};  // 0 unless Path is Direct
  std::optional<Clock::time_point> LastDirect;  // the last confirmation, whatever Path is
  std::vector<netip::AddrPort> Candidates;
};

}  // namespace tavrin::magicsock
