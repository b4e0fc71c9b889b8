/*
 * Writes peer configuration as key=value text: whole replacements, and minimal changes between two
 * peer sets keyed by lower-case hex public key. Keys are accepted as 64 hex digits or as base64 of
 * 32 bytes. peerSetText, netmapChangeText and peerChangeText take peerBlock's result with value(),
 * so their peers' keys have to parse already, as they do after peerSet.
 */
#include "engine/config_text.h"


#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace tavrin::engine {

Result<std::string> KeyToHex(std::string_view key) {
  // Base64 of 32 bytes is 44 characters long, so a 64-character text that decodes as hex can only
  // be the hex form.
  if (key.size() == 64 && HexDecode(key)) {
    return LowerASCII(key);
  }
  auto raw = Base64Decode(key);
  if (!raw) return Fail(Errorf("key is neither hex nor base64: %w", raw.error()));
  if (raw->size() != 32) return Fail(Format("invalid key length: got %d bytes, want 32", raw->size()));
  return HexEncode(*raw);
}

Result<std::string> peerBlock(const PeerConfig& peer) {
  auto hex = KeyToHex(peer.PublicKey);
  if (!hex) return Fail(Errorf("peer %q: %w", peer.PublicKey, hex.error()));
  std::string out = "public_key=" + *hex + "\n";
  // With this set, the peer's allowed_ip lines replace its earlier ones rather than adding to
  // them.
  out += "replace_allowed_ips=true\n";
  if (!peer.Endpoint.empty()) out += "endpoint=" + peer.Endpoint + "\n";
  // A keepalive of zero or less writes no line.
  if (peer.Keepalive > 0) out += Format("persistent_keepalive_interval=%d\n", peer.Keepalive);
  for (const auto& ip : peer.AllowedIPs) out += "allowed_ip=" + ip + "\n";
  return out;
}

Result<std::string> netmapText(const std::vector<PeerConfig>& peers) {
  // Tells the receiver to drop every peer that the text does not list.
  std::string out = "replace_peers=true\n";
  for (const auto& p : peers) {
    auto block = peerBlock(p);
    if (!block) return Fail(block.error());
    out += *block;
  }
  return out;
}

std::string peerSetText(const PeerSet& peers) {
  std::string out = "replace_peers=true\n";
  for (const auto& [key, p] : peers) out += peerBlock(p).value();
  return out;
}

Result<PeerSet> peerSet(const std::vector<PeerConfig>& peers) {
  PeerSet out;
  for (const auto& p : peers) {
    auto hex = KeyToHex(p.PublicKey);
    if (!hex) return Fail(Errorf("peer %q: %w", p.PublicKey, hex.error()));
    // The same key given twice, even once in hex and once in base64, collapses to one entry; the
    // later one wins, and its key is stored as hex.
    PeerConfig& kept = out[*hex];
    kept = p;
    kept.PublicKey = std::move(*hex);
  }
  return out;
}

std::string netmapChangeText(const PeerSet& from, const PeerSet& to) {
  std::string out;
  for (const auto& [key, old] : from) {
    // Peers missing from to are removed; each peer in to is then added or updated, and an
    // unchanged one writes nothing.
    if (!to.contains(key)) out += "public_key=" + key + "\nremove=true\n";
  }
  for (const auto& [key, peer] : to) {
    auto old = from.find(key);
    out += peerChangeText(old == from.end() ? nullptr : &old->second, peer);
  }
  return out;
}

std::string peerChangeText(const PeerConfig* old, const PeerConfig& peer) {
  if (old && *old == peer) return {};
  std::string out = peerBlock(peer).value();
  // A peer that stays keeps what the text does not set; a keepalive it loses must be cleared.
  if (old && old->Keepalive > 0 && peer.Keepalive <= 0) out += "persistent_keepalive_interval=0\n";
  return out;
}

}  // namespace tavrin::engine
