// Cryptokey routing: the longest-prefix table from IP addresses to peers, one binary trie
// per address family with its nodes in one vector (no pointers to chase across the heap).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/netip.h"

namespace tavrin::wg {

template <class T>
class AllowedIps {
 public:
  AllowedIps() { Clear(); }

  // Routes the masked prefix to `value`, replacing an earlier owner of the same prefix.
  void Insert(const netip::Prefix& prefix, T* value) {
    netip::Prefix p = prefix.Masked();
    const netip::Addr addr = p.addr();
    std::vector<Node>& t = addr.Is4() ? v4_ : v6_;
    const uint8_t* bytes = addr.bytes().data();
    int32_t n = 0;
    for (int i = 0; i < p.bits(); i++) {
      int bit = Bit(bytes, i);
      if (t[n].child[bit] < 0) {
        t[n].child[bit] = static_cast<int32_t>(t.size());
        t.push_back(Node{});
      }
      n = t[n].child[bit];
    }
    t[n].value = value;
  }

  // The owner of the longest prefix holding the address; `addr` is 4 or 16 bytes.
  T* Lookup(const uint8_t* addr, bool is6) const {
    const std::vector<Node>& t = is6 ? v6_ : v4_;
    const int bits = is6 ? 128 : 32;
    T* best = t[0].value;
    int32_t n = 0;
    for (int i = 0; i < bits; i++) {
      n = t[n].child[Bit(addr, i)];
      if (n < 0) break;
      if (t[n].value) best = t[n].value;
    }
    return best;
  }
  T* Lookup(const netip::Addr& a) const {
    netip::Addr u = a.Unmap();
    return Lookup(u.bytes().data(), !u.Is4());
  }

  // Every prefix with its owner, IPv4 first, each family in address order.
  std::vector<std::pair<netip::Prefix, T*>> Entries() const {
    std::vector<std::pair<netip::Prefix, T*>> out;
    std::array<uint8_t, 16> bytes{};
    Walk(v4_, 0, 0, bytes, false, out);
    bytes.fill(0);
    Walk(v6_, 0, 0, bytes, true, out);
    return out;
  }

  std::vector<netip::Prefix> PrefixesOf(const T* value) const {
    std::vector<netip::Prefix> out;
    for (auto& [p, v] : Entries())
      if (v == value) out.push_back(p);
    return out;
  }

  void RemoveValue(const T* value) {
    auto entries = Entries();
    Clear();
    for (auto& [p, v] : entries)
      if (v != value) Insert(p, v);
  }

  void Clear() {
    v4_.assign(1, Node{});
    v6_.assign(1, Node{});
  }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    T* value = nullptr;
  };

  static int Bit(const uint8_t* a, int i) { return (a[i >> 3] >> (7 - (i & 7))) & 1; }

  static void Walk(const std::vector<Node>& t, int32_t n, int depth, std::array<uint8_t, 16>& bytes,
                   bool is6, std::vector<std::pair<netip::Prefix, T*>>& out) {
    if (t[n].value) {
      netip::Addr a = is6 ? netip::Addr::From16(bytes)
                          : netip::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
      out.emplace_back(netip::Prefix(a, depth), t[n].value);
    }
    for (int bit = 0; bit < 2; bit++) {
      if (t[n].child[bit] < 0) continue;
      uint8_t mask = static_cast<uint8_t>(0x80 >> (depth & 7));
      if (bit) bytes[depth >> 3] |= mask;
      Walk(t, t[n].child[bit], depth + 1, bytes, is6, out);
      bytes[depth >> 3] &= static_cast<uint8_t>(~mask);
    }
  }

  std::vector<Node> v4_, v6_;
};

}  // namespace tavrin::wg
