// The exposition text: label values that would break the format, and samples that must be left
// out rather than reported with a made-up value.
#include "localapi/metrics.h"

#include <gtest/gtest.h>

namespace tavrin::localapi {
namespace {

using namespace std::chrono_literals;

// Matches whole lines only: the added newline lets the first line match, and the line must end
// with its own newline, so "x 1" does not match a line "x 10".
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, PeerSamples) {
  // A fixed clock for MetricsText: each handshake age is kNow minus the stamp, so kNow - 7 reads 7
  // seconds and kNow + 30 is in the future.
  constexpr int64_t kNow = 1700000100;
  struct Case {
    const char* name;
    PeerMetrics peer;
    std::vector<std::string> present;
    // Each prefix ends in "{", so it matches only sample lines of that metric.
    std::vector<std::string> absent;  // line prefixes
  };
  const std::vector<Case> cases = {
      {"a name with a quote, backslash and line break stays inside its label",
       {"a\"b\\c\nd", "100.64.0.2", "direct", 1500us, kNow - 7, 100, 200},
       {R"(tavrin_peer_sent_bytes_total{peer="a\"b\\c\nd",ip="100.64.0.2"} 100)",
        R"(tavrin_peer_received_bytes_total{peer="a\"b\\c\nd",ip="100.64.0.2"} 200)",
        R"(tavrin_peer_last_handshake_age_seconds{peer="a\"b\\c\nd",ip="100.64.0.2"} 7)",
        R"(tavrin_peer_rtt_seconds{peer="a\"b\\c\nd",ip="100.64.0.2"} 0.0015)",
        R"(tavrin_peer_path{peer="a\"b\\c\nd",ip="100.64.0.2",path="direct"} 1)",
        R"(tavrin_peer_path{peer="a\"b\\c\nd",ip="100.64.0.2",path="relay"} 0)"},
       {}},
      {"no handshake yet and no RTT: those samples are left out",
       {"b", "100.64.0.3", "relay", 0ns, 0, 0, 0},
       {R"(tavrin_peer_path{peer="b",ip="100.64.0.3",path="relay"} 1)",
        R"(tavrin_peer_path{peer="b",ip="100.64.0.3",path="none"} 0)"},
       {"tavrin_peer_last_handshake_age_seconds{", "tavrin_peer_rtt_seconds{"}},
      {"an unknown path kind reads none; a handshake stamped ahead of the clock is age 0",
       {"c", "100.64.0.4", "", 0ns, kNow + 30, 0, 0},
       {R"(tavrin_peer_path{peer="c",ip="100.64.0.4",path="none"} 1)",
        R"(tavrin_peer_path{peer="c",ip="100.64.0.4",path="direct"} 0)",
        R"(tavrin_peer_last_handshake_age_seconds{peer="c",ip="100.64.0.4"} 0)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One peer per case, so each case's lines come only from that peer.
    const std::string text = MetricsText({.peers = {c.peer}}, kNow);
    for (const std::string& line : c.present) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    // Searching for the newline plus the prefix only finds the prefix at the start of a line.
    for (const std::string& prefix : c.absent) EXPECT_EQ(text.find("\n" + prefix), std::string::npos) << prefix;
  }
}

TEST(MetricsText, DaemonSamples) {
  MetricsView v;
  v.relayConnected = true;
  v.controlState = "pending approval";
  v.controlReconnects = 3;
  v.dnsAnswered = 5;
  v.dnsForwarded = 2;
  // The largest uint64_t value: the expected line shows every digit, so the counter is not rounded
  // on the way to text.
  v.filterDropped = 18446744073709551615u;
  // No peers, so the clock value has no effect here.
  const std::string text = MetricsText(v, 0);
  // Fields left unset still give samples: network changes and control_connected read 0 even though
  // a control state is set.
  for (const char* line : {"tavrin_relay_connected 1", "tavrin_control_connected 0",
                           R"(tavrin_control_state{state="pending approval"} 1)", "tavrin_control_reconnects_total 3",
                           "tavrin_network_changes_total 0", R"(tavrin_magicdns_queries_total{result="answered"} 5)",
                           R"(tavrin_magicdns_queries_total{result="forwarded"} 2)",
                           "tavrin_filter_dropped_packets_total 18446744073709551615"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace tavrin::localapi
