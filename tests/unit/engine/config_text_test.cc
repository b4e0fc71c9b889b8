/*
 * Tests for the peer configuration text. KeyToHex accepts a 32-byte key as 64 hex digits in either
 * case, or as padded base64, and returns lower-case hex. netmapText renders a whole peer list
 * after replace_peers=true. netmapChangeText renders only the peers that differ between two peer
 * sets.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "engine/config_text.h"

namespace tavrin::engine {
namespace {

// 32 bytes 0x00..0x1f in the two forms.
constexpr const char* kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct KeyCase {
  const char* name;
  std::string input;
  const char* want;  // hex, or null when the conversion fails
  const char* error;
};

// Hex is tried first. One non-hex letter in 64 characters makes the input decode as base64 to 48
// bytes, while a character valid in neither form gives the base64 error.
TEST(KeyToHex, Table) {
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  std::string base64Only(kHex), neither(kHex);
  // Position 10 gets a letter valid only in base64, and a character valid in neither form.
  base64Only[10] = 'g';
  neither[10] = '!';
  const KeyCase cases[] = {
      {"lower hex", kHex, kHex, nullptr},
      {"upper hex", upper, kHex, nullptr},
      {"base64", kBase64, kHex, nullptr},
      {"base64 of 31 bytes", Base64Encode(std::vector<uint8_t>(31, 7)), nullptr,
       "invalid key length: got 31 bytes, want 32"},
      {"64 chars, base64 but not hex", base64Only, nullptr, "invalid key length: got 48 bytes, want 32"},
      {"64 chars, neither", neither, nullptr, "key is neither hex nor base64: illegal base64 data"},
      {"63 hex digits", std::string(kHex).substr(1), nullptr, "key is neither hex nor base64: "},
      {"unpadded base64", std::string(kBase64).substr(0, 43), nullptr, "key is neither hex nor base64: "},
      {"empty", "", nullptr, "invalid key length: got 0 bytes, want 32"},
  };
  // Errors are matched by prefix, so rows ending in a colon accept any detail after it.
  for (const auto& c : cases) {
    auto got = KeyToHex(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
    }
  }
}

// An empty list still writes replace_peers=true, which clears every peer.
TEST(NetmapText, NoPeersReplacesAll) { EXPECT_EQ(netmapText({}).value(), "replace_peers=true\n"); }

TEST(NetmapText, PeerBlocksInOrder) {
  // Each row is key, endpoint, allowed IPs and keepalive. The expected text writes base64 keys as
  // hex, leaves out empty endpoints, writes the keepalive only when it is positive, and keeps
  // allowed IPs in their given order.
  std::vector<PeerConfig> peers{
      {kBase64, "bm9kZWtleQ==", {"100.64.0.2/32", "10.1.0.0/16"}, 25},
      {std::string(kHex).replace(0, 2, "ff"), "", {"100.64.0.3/32"}, 0},
      {kHex, "", {}, -5},
  };
  EXPECT_EQ(netmapText(peers).value(),
            "replace_peers=true\n"
            "public_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "replace_allowed_ips=true\n"
            "endpoint=bm9kZWtleQ==\n"
            "persistent_keepalive_interval=25\n"
            "allowed_ip=100.64.0.2/32\n"
            "allowed_ip=10.1.0.0/16\n"
            "public_key=ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=100.64.0.3/32\n"
            "public_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "replace_allowed_ips=true\n");
}

TEST(NetmapText, OneBadKeyFailsTheWholeMap) {
  std::string shortKey = Base64Encode(std::vector<uint8_t>(31, 1));
  // The valid first peer is not written either, and the error quotes the bad key as it was given.
  std::vector<PeerConfig> peers{{kHex, "", {"100.64.0.2/32"}, 25}, {shortKey, "", {}, 0}};
  auto text = netmapText(peers);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "peer \"" + shortKey + "\": invalid key length: got 31 bytes, want 32");
}

TEST(NetmapChangeText, OnlyWhatChanged) {
  const std::string kOther = std::string(kHex).replace(0, 2, "ff");
  const PeerConfig a{kHex, "ep-a", {"100.64.0.2/32"}, 25};
  const PeerConfig b{kOther, "", {"100.64.0.3/32"}, 25};
  // value() assumes every key in these lists is valid.
  auto set = [](std::vector<PeerConfig> peers) { return peerSet(peers).value(); };
  const std::string blockA = "public_key=" + std::string(kHex) +
                             "\nreplace_allowed_ips=true\nendpoint=ep-a\npersistent_keepalive_interval=25\n";
  // A changed peer is written whole, with replace_allowed_ips and its full allowed IP list. Keys
  // in either form compare equal, a dropped keepalive is written as 0 instead of being left out,
  // and a set built with a repeated key keeps the last entry.
  const struct {
    const char* name;
    PeerSet from, to;
    std::string want;
  } cases[] = {
      {"the same map", set({a, b}), set({b, a}), ""},
      {"a peer gone", set({a, b}), set({a}), "public_key=" + kOther + "\nremove=true\n"},
      {"a peer new", set({b}), set({b, a}), blockA + "allowed_ip=100.64.0.2/32\n"},
      {"a route more", set({a, b}), set({{kBase64, "ep-a", {"100.64.0.2/32", "10.1.0.0/16"}, 25}, b}),
       blockA + "allowed_ip=100.64.0.2/32\nallowed_ip=10.1.0.0/16\n"},
      {"keepalive dropped", set({a}), set({{kHex, "ep-a", {}, 0}}),
       "public_key=" + std::string(kHex) + "\nreplace_allowed_ips=true\nendpoint=ep-a\npersistent_keepalive_interval=0\n"},
      {"the last of one key wins", set({b}), set({b, a, {kHex, "ep-a", {}, 25}}), blockA},
  };
  for (const auto& c : cases) EXPECT_EQ(netmapChangeText(c.from, c.to), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin::engine
