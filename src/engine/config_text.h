// The WireGuard configuration text the engine writes: keys in device form and the peer blocks
// of a network map.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::engine {

struct PeerConfig {
  std::string PublicKey;  // 64 hex digits or standard base64 of 32 bytes
  std::string Endpoint;   // handed unchanged to the binding's endpoint parser; empty = none
  std::vector<std::string> AllowedIPs;
  int Keepalive = 0;  // seconds; 0 or less = none
  bool operator==(const PeerConfig&) const = default;
};

// A network map's peers by their key in device form (PublicKey rewritten to it); of several
// entries with one key the last wins, as it would in the configuration text.
using PeerSet = std::map<std::string, PeerConfig>;

// A key as the device takes it: 64 lower-case hex digits. Accepts hex in either case or
// standard base64.
Result<std::string> KeyToHex(std::string_view key);

// One peer's lines, each ending with a line feed.
Result<std::string> peerBlock(const PeerConfig& peer);
// The whole text of a network map: "replace_peers=true" and every peer block, or the first
// block's error (then nothing may be written).
Result<std::string> netmapText(const std::vector<PeerConfig>& peers);
// The same for a peer set, whose keys are already in device form.
std::string peerSetText(const PeerSet& peers);

// The map's peers as a PeerSet, or the first unusable key's error.
Result<PeerSet> peerSet(const std::vector<PeerConfig>& peers);
// The text that turns a device holding `from` into one holding `to` without touching the peers
// that stay as they are (their sessions and timers go on): the removals, then the blocks of the
// peers that are new or changed. Empty when nothing changed.
std::string netmapChangeText(const PeerSet& from, const PeerSet& to);
// The block that turns peer `old` (null: none yet) into `peer`; empty when they are equal.
std::string peerChangeText(const PeerConfig* old, const PeerConfig& peer);

}  // namespace tavrin::engine
