/*
 * Tests the packet filter that Device::Write applies before handing packets to the inner TUN. Each
 * table case installs rules with SetPolicy(rules, true), writes one packet through a Device, and
 * reads the outcome from RecordingTun and Stats. Other tests cover how a batch is compacted, how
 * the inner device's count and errors carry through, lifting a policy, and rule copies. A
 * randomized test checks that ruleSet::allow agrees with Evaluate and EvaluateAnyPort.
 */
#include <gtest/gtest.h>

#include <random>

#include "filter/device.h"
#include "filter/packet.h"
#include "packets.h"

namespace tavrin::filter {
namespace {

using testing::BuildIPv4;
using testing::BuildIPv6;
using testing::PacketSpec;
using testing::RecordingTun;

// P and A dereference the parse result without checking it, so only literals that are known to
// parse belong in these calls.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// Sources in the mesh may reach 100.64.0.1 on ports 80 and 20..23.
const FilterRule kWebAndSsh{{P("100.64.0.0/10")}, {P("100.64.0.1/32")}, {{80, 80}, {20, 23}}};
// The same, plus port 0 (fragments and portless protocols).
const FilterRule kWithPortZero{{P("100.64.0.0/10")}, {P("100.64.0.1/32")}, {{0, 0}, {22, 22}}};
// Two destinations, two ports, pooled.
const FilterRule kPooled{{P("0.0.0.0/0")}, {P("10.0.0.1/32"), P("10.0.0.2/32")}, {{22, 22}, {80, 80}}};
// Host bits in the prefixes; containment masks them.
const FilterRule kHostBits{{P("100.64.1.5/24")}, {P("100.64.0.1/16")}, {{443, 443}}};
// A rule without ports admits only what ignores ports.
const FilterRule kNoPorts{{P("100.64.0.0/10")}, {P("100.64.0.1/32")}, {}};
// IPv6 prefixes never match an IPv4 packet.
const FilterRule kSixOnly{{P("::/0")}, {P("::/0")}, {{0, 65535}}};

// Each row holds the rules to install, the raw packet bytes without headroom, and whether the
// filter must pass the packet to the host.
struct PacketCase {
  const char* name;
  std::vector<FilterRule> rules;
  std::vector<uint8_t> packet;
  bool allowed;
};

// Only the byte count is cut; the header fields still describe the longer packet. For example, a
// 60-byte header cut to 40 bytes still claims a 60-byte header.
std::vector<uint8_t> Truncated(std::vector<uint8_t> p, size_t n) {
  p.resize(n);
  return p;
}

// This overwrites the version and header-length byte. 0x55 keeps the header length at 5 words (20
// bytes), so only the version differs from a valid packet.
std::vector<uint8_t> WithFirstByte(std::vector<uint8_t> p, uint8_t b) {
  p[0] = b;
  return p;
}

// These expectations pin several rules. ICMP passes whatever port it names. A later fragment
// (offset 185) and protocol 47 are judged as port 0. A TCP packet with no room for its port is
// dropped even when port 0 is allowed.
std::vector<PacketCase> PacketCases() {
  return {
      {"tcp port in second range", {kWebAndSsh}, BuildIPv4({.dstPort = 22}), true},
      {"tcp port just past range", {kWebAndSsh}, BuildIPv4({.dstPort = 24}), false},
      {"tcp port at range start", {kWebAndSsh}, BuildIPv4({.dstPort = 20}), true},
      {"tcp port single range", {kWebAndSsh}, BuildIPv4({.dstPort = 80}), true},
      {"udp port in range", {kWebAndSsh}, BuildIPv4({.proto = 17, .dstPort = 21}), true},
      {"source outside", {kWebAndSsh}, BuildIPv4({.src = "10.1.2.3"}), false},
      {"destination outside", {kWebAndSsh}, BuildIPv4({.dst = "100.64.0.9"}), false},
      {"icmp ignores ports", {kWebAndSsh}, BuildIPv4({.proto = 1, .dstPort = 9999}), true},
      {"icmp from outside", {kWebAndSsh}, BuildIPv4({.proto = 1, .src = "192.0.2.1"}), false},
      {"icmp with a portless rule", {kNoPorts}, BuildIPv4({.proto = 1}), true},
      {"tcp with a portless rule", {kNoPorts}, BuildIPv4({.dstPort = 22}), false},
      {"udp later fragment without port 0", {kWebAndSsh},
       BuildIPv4({.proto = 17, .dstPort = 22, .fragOffset = 185}), false},
      {"udp later fragment with port 0", {kWithPortZero},
       BuildIPv4({.proto = 17, .dstPort = 9999, .fragOffset = 185, .afterHeader = 0}), true},
      {"first fragment keeps its port", {kWebAndSsh},
       BuildIPv4({.proto = 17, .dstPort = 22, .moreFragments = true}), true},
      {"tcp with 2 bytes after header", {kWithPortZero}, BuildIPv4({.afterHeader = 2}), false},
      {"tcp with exactly 4 bytes after header", {kWebAndSsh}, BuildIPv4({.afterHeader = 4}), true},
      {"ip options move the port", {kWebAndSsh}, BuildIPv4({.dstPort = 23, .headerLen = 24}), true},
      {"header length field below 20", {kWithPortZero}, BuildIPv4({.proto = 1, .headerLen = 16}), false},
      {"longest header fills the packet", {kWithPortZero},
       BuildIPv4({.proto = 1, .headerLen = 60, .afterHeader = 0}), true},
      {"header length beyond the packet", {kWithPortZero},
       Truncated(BuildIPv4({.proto = 1, .headerLen = 60, .afterHeader = 0}), 40), false},
      {"shorter than an IPv4 header", {kWithPortZero}, Truncated(BuildIPv4({.proto = 1}), 19), false},
      {"empty packet", {kWithPortZero}, {}, false},
      {"version 5", {kWithPortZero}, WithFirstByte(BuildIPv4({.proto = 1}), 0x55), false},
      {"ipv6 under a policy", {kSixOnly}, BuildIPv6(), false},
      {"ipv6 rule never matches ipv4", {kSixOnly}, BuildIPv4({.dstPort = 22}), false},
      {"other protocol without port 0", {kWebAndSsh}, BuildIPv4({.proto = 47}), false},
      {"other protocol with port 0", {kWithPortZero}, BuildIPv4({.proto = 47, .dstPort = 22}), true},
      {"destinations and ports pooled", {kPooled}, BuildIPv4({.dst = "10.0.0.1", .dstPort = 80}), true},
      {"pooled ports still bounded", {kPooled}, BuildIPv4({.dst = "10.0.0.2", .dstPort = 81}), false},
      {"host bits in rule prefixes", {kHostBits}, BuildIPv4({.src = "100.64.1.200", .dstPort = 443}), true},
      {"host bits do not widen", {kHostBits}, BuildIPv4({.src = "100.64.2.5", .dstPort = 443}), false},
      {"later rule matches", {kNoPorts, kWebAndSsh}, BuildIPv4({.dstPort = 80}), true},
      {"no rules", {}, BuildIPv4({.proto = 1}), false},
  };
}

// When gtest prints a parameter, it shows the case name instead of dumping the packet bytes.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class PacketTable : public ::testing::TestWithParam<PacketCase> {};

// Each packet goes through Write both at offset 0 and behind a 16-byte headroom.
TEST_P(PacketTable, Decision) {
  const auto& c = GetParam();
  // At offset 16, the 0xee filler comes first. Read as IPv4, it would give version 14 and drop
  // everything, so Write must skip exactly offset bytes.
  for (size_t offset : {size_t{0}, size_t{16}}) {
    auto rec = std::make_shared<RecordingTun>();
    Device dev(rec);
    dev.SetPolicy(c.rules, true);
    std::vector<uint8_t> buf(offset, 0xee);
    buf.insert(buf.end(), c.packet.begin(), c.packet.end());
    std::span<uint8_t> one[1] = {buf};
    // Write returns 1 whether the packet passed or was dropped, because dropped packets count as
    // consumed.
    auto n = dev.Write(one, offset);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, 1u) << c.name;
    // RecordingTun stores only passed packets, so written grows only when the filter admits the
    // packet.
    EXPECT_EQ(rec->written.size(), c.allowed ? 1u : 0u) << c.name << " offset " << offset;
    EXPECT_EQ(dev.Stats().passed, c.allowed ? 1u : 0u) << c.name;
    EXPECT_EQ(dev.Stats().dropped, c.allowed ? 0u : 1u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, PacketTable, ::testing::ValuesIn(PacketCases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and '_'. For example, "tcp
                           // port in second range" becomes tcp_port_in_second_range.
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // The value is cast to unsigned char because isalnum requires a value
                             // representable as unsigned char.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(FilterParse, ReadsAddressesAndPort) {
  // parseIPv4 exposes addresses as 32-bit values, so the expected values are compared through
  // V4Uint.
  auto info = parseIPv4(BuildIPv4({.proto = 17, .src = "1.2.3.4", .dst = "5.6.7.8", .dstPort = 4242}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->proto, 17);
  EXPECT_EQ(info->src, A("1.2.3.4").V4Uint());
  EXPECT_EQ(info->dst, A("5.6.7.8").V4Uint());
  EXPECT_EQ(info->dstPort, 4242);
}

// Under kWebAndSsh, entries 0 (port 22), 3 (ICMP) and 5 (port 80) pass. Entries 1 (port 24), 2
// (IPv6) and 4 (a two-byte stub) are dropped.
std::vector<std::vector<uint8_t>> MixedBatch() {
  return {BuildIPv4({.dstPort = 22}), BuildIPv4({.dstPort = 24}), BuildIPv6(),
          BuildIPv4({.proto = 1}), {0x45, 0x00}, BuildIPv4({.dstPort = 80})};
}

// views point into storage's buffers. A copied Batch would still point at the original's buffers.
struct Batch {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> views;
  explicit Batch(std::vector<std::vector<uint8_t>> pkts) : storage(std::move(pkts)) {
    for (auto& p : storage) views.emplace_back(p);
  }
};

// Without any SetPolicy call, even IPv6 and the two-byte stub reach the host unchanged.
TEST(FilterWrite, NoPolicyPassesEverything) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  Batch b(MixedBatch());
  auto n = dev.Write(b.views, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(rec->written, MixedBatch());
  EXPECT_EQ(dev.Stats().passed, 6u);
  EXPECT_EQ(dev.Stats().dropped, 0u);
}

// The three survivors go to the inner device in their original order and in one call. Write still
// reports all six as handled.
TEST(FilterWrite, CompactsInOrderAndReportsWholeBatch) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  dev.SetPolicy(std::vector{kWebAndSsh}, true);
  Batch b(MixedBatch());
  auto n = dev.Write(b.views, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  auto all = MixedBatch();
  EXPECT_EQ(rec->written, (std::vector{all[0], all[3], all[5]}));
  EXPECT_EQ(rec->calls, 1);
  EXPECT_EQ(dev.Stats().passed, 3u);
  EXPECT_EQ(dev.Stats().dropped, 3u);
}

// With an enforced empty policy, the inner Write is never called.
TEST(FilterWrite, EnforcedEmptyPolicyConsumesWithoutWriting) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  dev.SetPolicy({}, true);
  Batch b(MixedBatch());
  auto n = dev.Write(b.views, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(rec->calls, 0);
  EXPECT_EQ(dev.Stats().dropped, 6u);
}

// An 8-byte buffer behind a 16-byte offset holds no packet at all. It is counted as dropped and
// still reported as consumed.
TEST(FilterWrite, PacketShorterThanOffsetIsDropped) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  dev.SetPolicy(std::vector{kWithPortZero}, true);
  std::vector<uint8_t> tiny(8, 0);
  std::span<uint8_t> one[1] = {tiny};
  ASSERT_EQ(dev.Write(one, 16).value(), 1u);
  EXPECT_EQ(dev.Stats().dropped, 1u);
  EXPECT_TRUE(rec->written.empty());
}

TEST(FilterWrite, InnerResultsCarryThrough) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  dev.SetPolicy(std::vector{kWebAndSsh}, true);

  rec->shortBy = 1;  // the host took 2 of the 3 admitted packets
  Batch b1(MixedBatch());
  // The inner device took 2 of the 3 admitted packets, and Device adds the 3 it dropped: 2 + 3 =
  // 5.
  EXPECT_EQ(dev.Write(b1.views, 0).value(), 2u + 3u);

  rec->fail = true;
  Batch b2(MixedBatch());
  auto n = dev.Write(b2.views, 0);
  ASSERT_FALSE(n.has_value());
  // The inner device's error reaches the caller with its message unchanged.
  EXPECT_EQ(n.error().message(), "write failed");
}

TEST(FilterPolicy, LiftingThePolicyPassesAgain) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  dev.SetPolicy({}, true);
  // Passing false turns enforcement off even though rules are given.
  dev.SetPolicy(std::vector{kWebAndSsh}, false);
  Batch b(MixedBatch());
  EXPECT_EQ(dev.Write(b.views, 0).value(), 6u);
  EXPECT_EQ(rec->written.size(), 6u);
}

TEST(FilterPolicy, InstalledRulesAreAPrivateCopy) {
  auto rec = std::make_shared<RecordingTun>();
  Device dev(rec);
  std::vector<FilterRule> rules{kWebAndSsh};
  dev.SetPolicy(rules, true);
  rules[0].DstPorts = {{0, 65535}};
  rules[0].SrcCIDRs = {P("0.0.0.0/0")};
  Batch b({BuildIPv4({.dstPort = 24}), BuildIPv4({.src = "10.0.0.1", .dstPort = 22})});
  EXPECT_EQ(dev.Write(b.views, 0).value(), 2u);
  EXPECT_TRUE(rec->written.empty());
}

TEST(FilterEvaluate, FamiliesDoNotMix) {
  std::vector<FilterRule> v4{{{P("100.64.0.0/10")}, {P("0.0.0.0/0")}, {{1, 1}}}};
  std::vector<FilterRule> v6{{{P("::/0")}, {P("::/0")}, {{1, 1}}}};
  EXPECT_TRUE(Evaluate(v4, A("100.64.3.3"), A("8.8.8.8"), 1));
  // An IPv4-mapped IPv6 address does not match an IPv4 prefix.
  EXPECT_FALSE(Evaluate(v4, A("::ffff:100.64.3.3"), A("8.8.8.8"), 1));
  EXPECT_FALSE(Evaluate(v4, A("100.64.3.3"), A("::1"), 1));
  EXPECT_FALSE(Evaluate(v4, A("100.64.3.3"), A("8.8.8.8"), 2));
  // EvaluateAnyPort ignores the port range, so only the addresses decide.
  EXPECT_TRUE(EvaluateAnyPort(v4, A("100.64.3.3"), A("8.8.8.8")));
  EXPECT_TRUE(Evaluate(v6, A("fd00::1"), A("::1"), 1));
  EXPECT_FALSE(EvaluateAnyPort(v6, A("100.64.3.3"), A("8.8.8.8")));
}

// The flattened per-packet decision must agree with Evaluate and EvaluateAnyPort on the
// addresses and port read from the packet.
TEST(FilterEvaluate, PacketDecisionAgreesWithEvaluate) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto addr = [&] { return netip::Addr::FromV4Uint(0x0a000000u | pick(4) << 8 | pick(4)); };
  auto prefix = [&]() -> netip::Prefix {
    // About one prefix in eight is ::/0, to mix families within a rule. The rest have lengths 20
    // to 32.
    if (pick(8) == 0) return P("::/0");
    return netip::Prefix(addr(), 20 + static_cast<int>(pick(13)));
  };
  for (int round = 0; round < 300; ++round) {
    // Each round has 0 to 3 rules, each with 0 to 2 sources, destinations and port ranges. Empty
    // lists are included.
    std::vector<FilterRule> rules(pick(4));
    for (auto& r : rules) {
      for (uint32_t i = pick(3); i > 0; --i) r.SrcCIDRs.push_back(prefix());
      for (uint32_t i = pick(3); i > 0; --i) r.DstCIDRs.push_back(prefix());
      for (uint32_t i = pick(3); i > 0; --i) {
        // Ports 0 to 5 make range hits, and port 0, frequent. min and max keep each range's first
        // port at or below its last.
        uint16_t a = static_cast<uint16_t>(pick(6)), b = static_cast<uint16_t>(pick(6));
        r.DstPorts.push_back({std::min(a, b), std::max(a, b)});
      }
    }
    ruleSet rs(rules);
    for (int k = 0; k < 20; ++k) {
      netip::Addr src = addr(), dst = addr();
      uint8_t proto = std::array<uint8_t, 4>{1, 6, 17, 47}[pick(4)];
      uint16_t port = static_cast<uint16_t>(pick(6));
      auto pkt = BuildIPv4({.proto = proto, .src = src.String(), .dst = dst.String(), .dstPort = port});
      // ICMP is judged without ports, protocol 47 as port 0, and TCP and UDP by the port written
      // into the packet.
      bool want = proto == 1 ? EvaluateAnyPort(rules, src, dst)
                             : Evaluate(rules, src, dst, proto == 47 ? 0 : port);
      ASSERT_EQ(rs.allow(pkt), want) << "round " << round << " packet " << k;
    }
  }
}

}  // namespace
}  // namespace tavrin::filter
