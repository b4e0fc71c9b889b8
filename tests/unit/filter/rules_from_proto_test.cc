/*
 * Tests RulesFromProto, which converts v1::FilterRule messages into FilterRule values. Msg builds
 * a message from source texts and (net, first, last) port entries, and List wraps the messages in
 * a RepeatedPtrField. The cases check that each rule pools its destinations and ports, that ports
 * beyond 16 bits are clamped or removed, and that one bad text fails the whole list.
 */
#include <gtest/gtest.h>

#include "filter/rules_from_proto.h"

namespace tavrin::filter {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

v1::FilterRule Msg(std::vector<std::string> srcs, std::vector<std::tuple<std::string, uint32_t, uint32_t>> dsts) {
  v1::FilterRule m;
  for (auto& s : srcs) m.add_src_ips(s);
  for (auto& [net, first, last] : dsts) {
    auto* r = m.add_dst_ports();
    r->set_net(net);
    r->set_port_start(first);
    r->set_port_end(last);
  }
  return m;
}

google::protobuf::RepeatedPtrField<v1::FilterRule> List(std::vector<v1::FilterRule> msgs) {
  google::protobuf::RepeatedPtrField<v1::FilterRule> out;
  for (auto& m : msgs) *out.Add() = m;
  return out;
}

TEST(RulesFromProto, ConvertsInOrder) {
  auto got = RulesFromProto(List({
      Msg({"100.64.0.0/10", "10.1.2.3/16"},
          {{"100.64.0.1/32", 22, 22}, {"100.64.0.2/32", 80, 80}, {"100.64.0.1/32", 443, 443}}),
      // Ports that do not exist admit nothing; they must not wrap to 16 bits (65558 is not 22).
      Msg({}, {{"0.0.0.0/0", 65536 + 22, 65536 + 22}, {"0.0.0.0/0", 443, 70000}, {"0.0.0.0/0", 65536 + 53, 65535 + 65536 * 3}}),
      Msg({"fd7a::/48"}, {}),
  }));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<FilterRule> want{
      {{P("100.64.0.0/10"), P("10.1.2.3/16")},
       {P("100.64.0.1/32"), P("100.64.0.2/32")},
       {{22, 22}, {80, 80}, {443, 443}}},
      {{}, {P("0.0.0.0/0")}, {{443, 65535}}},
      {{P("fd7a::/48")}, {}, {}},
  };
  EXPECT_EQ(*got, want);
}

TEST(RulesFromProto, EmptyListIsNoRules) { EXPECT_TRUE(RulesFromProto(List({})).value().empty()); }

TEST(RulesFromProto, BadTextFailsEverything) {
  struct Case {
    v1::FilterRule bad;
    const char* want;
  } cases[] = {
      {Msg({"100.64.0.0/10", "100.64.0.7"}, {{"100.64.0.1/32", 22, 22}}),
       "invalid source \"100.64.0.7\": netip.ParsePrefix(\"100.64.0.7\"): no '/'"},
      {Msg({"100.64.0.0/10"}, {{"100.64.0.1/32", 22, 22}, {"host.example/32", 22, 22}}),
       "invalid destination \"host.example/32\": "},
  };
  for (const auto& c : cases) {
    // A valid rule comes first, yet the bad one fails the entire result.
    auto got = RulesFromProto(List({Msg({"0.0.0.0/0"}, {{"0.0.0.0/0", 1, 1}}), c.bad}));
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    // The prefix parse error is kept as the error's cause.
    EXPECT_TRUE(got.error().cause()) << "the parse error stays the cause";
  }
}

}  // namespace
}  // namespace tavrin::filter
