// The endpoint the WireGuard device holds for a peer: the peer's node key, not an address.
// The socket layer picks the address per datagram, so the device never sees one.
#pragma once

#include <string>
#include <vector>

#include "magicsock/key_hash.h"
#include "wg/bind.h"

namespace tavrin::magicsock {

class peerEndpoint final : public wg::Endpoint {
 public:
  explicit peerEndpoint(std::string nodeKey) : nodeKey_(std::move(nodeKey)), hash_(KeyHash(nodeKey_)) {}

  const std::string& nodeKey() const { return nodeKey_; }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return nodeKey_; }
  std::vector<uint8_t> DstToBytes() const override { return {hash_.begin(), hash_.end()}; }
  netip::Addr DstIP() const override { return {}; }
  netip::Addr SrcIP() const override { return {}; }
  bool SameDst(const wg::Endpoint& other) const override {
    if (&other == this) return true;  // the usual case: one object per node key
    auto* o = dynamic_cast<const peerEndpoint*>(&other);
    return o && o->nodeKey_ == nodeKey_;
  }

 private:
  const std::string nodeKey_;
  const KeyHashBytes hash_;
};

}  // namespace tavrin::magicsock
