// The routing trie against a naive longest-prefix scan on random tables.
#include <gtest/gtest.h>

#include <random>

#include "wg/allowed_ips.h"

namespace tavrin::wg {
namespace {

// The tests compare owners by address, so each Owner needs a fixed place in memory; the vector of
// eight in the random test is never resized after its pointers are taken.
struct Owner {
  int id;
};

// Both helpers dereference the parse result without checking it, so they take only literals that
// are known to parse.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// Later inserts of the same prefix win, as in the trie.
Owner* Naive(const std::vector<std::pair<netip::Prefix, Owner*>>& table, netip::Addr a) {
  Owner* best = nullptr;
  // Starting at -1 lets a /0 prefix, whose bits are 0, still beat having no match.
  int bestBits = -1;
  for (auto& [p, o] : table) {
    // The family test keeps an IPv4 prefix from matching an IPv6 address, whatever Contains would
    // say.
    if (p.addr().Is4() != a.Is4() || !p.Contains(a)) continue;
    if (p.bits() >= bestBits) {
      best = o;
      bestBits = p.bits();
    }
  }
  return best;
}

netip::Addr RandomAddr(std::mt19937_64& rng, bool v6, const netip::Addr& near) {
  std::array<uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  // Keep a shared leading part so prefixes nest and overlap often.
  size_t keep = rng() % (v6 ? 16 : 4);
  for (size_t i = 0; i < keep; i++) b[i] = near.bytes()[i];
  return v6 ? netip::Addr::From16(b) : netip::Addr::From4({b[0], b[1], b[2], b[3]});
}

TEST(AllowedIps, MatchesNaiveLongestPrefixOnRandomTables) {
  std::mt19937_64 rng(42);
  std::vector<Owner> owners(8);
  for (int i = 0; i < 8; i++) owners[i].id = i;
  const netip::Addr base4 = A("10.20.30.40"), base6 = A("fd7a:115c:a1e0::1");
  for (int round = 0; round < 20; round++) {
    AllowedIps<Owner> trie;
    std::vector<std::pair<netip::Prefix, Owner*>> table;
    auto insertRandom = [&](int count) {
      for (int i = 0; i < count; i++) {
        bool v6 = rng() % 2;
        // The +1 makes the full length reachable, so IPv4 draws 0 to 32 bits and IPv6 draws 0 to
        // 128.
        int bits = static_cast<int>(rng() % ((v6 ? 128 : 32) + 1));
        // Masking makes equal prefixes compare equal in the table and in the entries the trie
        // returns.
        netip::Prefix p = netip::Prefix(RandomAddr(rng, v6, v6 ? base6 : base4), bits).Masked();
        Owner* o = &owners[rng() % owners.size()];
        trie.Insert(p, o);
        // An earlier entry for the same prefix is dropped, so the table holds one owner per
        // prefix, just as the trie does.
        std::erase_if(table, [&](auto& e) { return e.first == p; });
        table.emplace_back(p, o);
      }
    };
    insertRandom(200);
    // Removals free branches that the inserts after them build again.
    for (int k = 0; k < round % 3; k++) {
      Owner* gone = &owners[rng() % owners.size()];
      trie.RemoveValue(gone);
      std::erase_if(table, [&](auto& e) { return e.second == gone; });
      insertRandom(30);
    }
    for (int i = 0; i < 2000; i++) {
      bool v6 = rng() % 2;
      netip::Addr a = RandomAddr(rng, v6, v6 ? base6 : base4);
      ASSERT_EQ(trie.Lookup(a), Naive(table, a)) << a.String() << " round " << round;
    }
    const auto entries = trie.Entries();
    EXPECT_EQ(entries.size(), table.size());
    for (Owner& o : owners) {
      std::vector<netip::Prefix> want;
      // The owner's prefixes are expected in the same order as they appear in Entries.
      for (auto& [p, v] : entries)
        if (v == &o) want.push_back(p);
      EXPECT_EQ(trie.PrefixesOf(&o), want) << "owner " << o.id << " round " << round;
    }
  }
}

TEST(AllowedIps, EntriesAreMaskedAndPerOwner) {
  AllowedIps<Owner> trie;
  Owner a{1}, b{2};
  trie.Insert(P("10.1.2.3/16"), &a);
  trie.Insert(P("0.0.0.0/0"), &b);
  trie.Insert(P("fd00::1/64"), &a);
  trie.Insert(P("10.1.0.0/16"), &b);  // takes the prefix over
  EXPECT_EQ(trie.Lookup(A("10.1.9.9")), &b);
  EXPECT_EQ(trie.Lookup(A("::ffff:10.1.9.9")), &b) << "mapped addresses route as IPv4";
  EXPECT_EQ(trie.Lookup(A("fd00::77")), &a);
  EXPECT_EQ(trie.Lookup(A("fd01::77")), nullptr);
  auto prefixes = trie.PrefixesOf(&a);
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(prefixes[0].String(), "fd00::/64");
  trie.RemoveValue(&b);
  // Both the /16 and the /0 belonged to b, so removing b leaves no IPv4 route.
  EXPECT_EQ(trie.Lookup(A("10.1.9.9")), nullptr);
}

}  // namespace
}  // namespace tavrin::wg
