// Cryptokey routing: the longest-prefix table from IP addresses to peers, one binary trie
// per address family with its nodes in one vector (no pointers to chase across the heap).
// Each owner's prefixes are indexed too, so that dropping or listing one peer's prefixes costs
// only that peer's share of the table, whatever the number of peers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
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
    const netip::Prefix p = prefix.Masked();
    Family& f = FamilyOf(p);
    const netip::Addr addr = p.addr();
    const uint8_t* bytes = addr.bytes().data();
    int32_t n = 0;
    for (int i = 0; i < p.bits(); i++) {
      int bit = Bit(bytes, i);
      if (f.nodes[n].child[bit] < 0) {
        int32_t c = f.NewNode();
        f.nodes[n].child[bit] = c;
      }
      n = f.nodes[n].child[bit];
    }
    T* old = f.nodes[n].value;
    if (old == value) return;
    if (old) Unindex(old, p);
    f.nodes[n].value = value;
    byOwner_[value].push_back(p);
  }

  // The owner of the longest prefix holding the address; `addr` is 4 or 16 bytes.
  T* Lookup(const uint8_t* addr, bool is6) const {
    const std::vector<Node>& t = is6 ? v6_.nodes : v4_.nodes;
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
    Walk(v4_.nodes, 0, 0, bytes, false, out);
    bytes.fill(0);
    Walk(v6_.nodes, 0, 0, bytes, true, out);
    return out;
  }

  // In the order of Entries.
  std::vector<netip::Prefix> PrefixesOf(const T* value) const {
    auto it = byOwner_.find(value);
    if (it == byOwner_.end()) return {};
    std::vector<netip::Prefix> out = it->second;
    std::sort(out.begin(), out.end(), WalkOrder);
    return out;
  }

  void RemoveValue(const T* value) {
    auto it = byOwner_.find(value);
    if (it == byOwner_.end()) return;
    for (const netip::Prefix& p : it->second) Detach(p);
    byOwner_.erase(it);
  }

  void Clear() {
    v4_ = Family{};
    v6_ = Family{};
    byOwner_.clear();
  }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    T* value = nullptr;
  };

  // Nodes freed by removals are reused, so a table that churns does not grow.
  struct Family {
    std::vector<Node> nodes{Node{}};
    std::vector<int32_t> free;
    int32_t NewNode() {
      if (!free.empty()) {
        int32_t n = free.back();
        free.pop_back();
        nodes[n] = Node{};
        return n;
      }
      nodes.push_back(Node{});
      return static_cast<int32_t>(nodes.size() - 1);
    }
  };

  static int Bit(const uint8_t* a, int i) { return (a[i >> 3] >> (7 - (i & 7))) & 1; }

  Family& FamilyOf(const netip::Prefix& p) { return p.addr().Is4() ? v4_ : v6_; }

  // A preorder walk of the trie: family, then address, then the shorter prefix first.
  static bool WalkOrder(const netip::Prefix& a, const netip::Prefix& b) {
    if (a.addr().Is4() != b.addr().Is4()) return a.addr().Is4();
    if (a.addr().bytes() != b.addr().bytes()) return a.addr().bytes() < b.addr().bytes();
    return a.bits() < b.bits();
  }

  void Unindex(const T* owner, const netip::Prefix& p) {
    auto it = byOwner_.find(owner);
    if (it == byOwner_.end()) return;
    std::erase(it->second, p);
    if (it->second.empty()) byOwner_.erase(it);
  }

  // Clears the prefix's node and frees the branch that no longer leads to any prefix.
  void Detach(const netip::Prefix& p) {
    Family& f = FamilyOf(p);
    const netip::Addr addr = p.addr();
    const uint8_t* bytes = addr.bytes().data();
    std::array<int32_t, 129> path;
    path[0] = 0;
    for (int i = 0; i < p.bits(); i++) {
      path[i + 1] = f.nodes[path[i]].child[Bit(bytes, i)];
      if (path[i + 1] < 0) return;
    }
    f.nodes[path[p.bits()]].value = nullptr;
    for (int d = p.bits(); d > 0; d--) {
      const Node& n = f.nodes[path[d]];
      if (n.value || n.child[0] >= 0 || n.child[1] >= 0) break;
      f.nodes[path[d - 1]].child[Bit(bytes, d - 1)] = -1;
      f.free.push_back(path[d]);
    }
  }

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

  Family v4_, v6_;
  std::unordered_map<const T*, std::vector<netip::Prefix>> byOwner_;
};

}  // namespace tavrin::wg
