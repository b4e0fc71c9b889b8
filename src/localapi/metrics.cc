/*
 * Renders a MetricsView in the Prometheus text exposition format. Writer collects everything in
 * one string. Each family writes its HELP and TYPE lines, then all of its samples. Per-peer
 * families write samples in the view's peer order, with every label value escaped. Negative byte
 * counts and negative handshake ages print as 0. A handshake age is left out for a peer that has
 * never completed a handshake, and an RTT is left out while it is unknown.
 */
#include "localapi/metrics.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace tavrin::localapi {
namespace {

// Peer names come from the control plane: a quote or line break must not end the label early.
std::string labelValue(std::string_view text) {
  // Escapes backslash, double quote and line feed; for example a"b becomes a\"b. Every other byte
  // is copied as is.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

class Writer {
 public:
  // The HELP and TYPE lines; every sample of the family follows before the next header.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    // The arguments pass the name twice, once for the HELP line and once for the TYPE line.
    out_ += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // A count prints as an integer, a double with six significant digits.
  void sample(std::string_view name, std::string_view labels, const FmtArg& value) {
    out_ += name;
    // With no labels there are no braces, as in "tavrin_relay_connected 1".
    if (!labels.empty()) out_ += Format("{%s}", labels);
    out_ += Format(" %v\n", value);
  }
  // Moves the text out, so take should be called once, after the last sample.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string peerLabels(const PeerMetrics& p) {
  return Format("peer=\"%s\",ip=\"%s\"", labelValue(p.name), labelValue(p.ip));
}

// Clamps a signed counter for the unsigned sample; for example, -5 becomes 0.
uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

std::string MetricsText(const MetricsView& v, int64_t nowUnix) {
  Writer w;
  w.family("tavrin_peer_sent_bytes_total", "counter", "Bytes sent to the peer through the tunnel.");
  for (const PeerMetrics& p : v.peers) w.sample("tavrin_peer_sent_bytes_total", peerLabels(p), nonNegative(p.txBytes));
  w.family("tavrin_peer_received_bytes_total", "counter", "Bytes received from the peer through the tunnel.");
  for (const PeerMetrics& p : v.peers) {
    w.sample("tavrin_peer_received_bytes_total", peerLabels(p), nonNegative(p.rxBytes));
  }
  w.family("tavrin_peer_last_handshake_age_seconds", "gauge",
           "Seconds since the last completed handshake with the peer; absent before the first.");
  for (const PeerMetrics& p : v.peers) {
    // A peer with no handshake (0, or any value at or below 0) gets no sample at all.
    if (p.lastHandshakeSec <= 0) continue;
    // For example, with nowUnix 1000 and a handshake at 940 the age is 60. A handshake stamped
    // after nowUnix, such as 1010, prints as 0.
    w.sample("tavrin_peer_last_handshake_age_seconds", peerLabels(p), nonNegative(nowUnix - p.lastHandshakeSec));
  }
  w.family("tavrin_peer_path", "gauge", "1 for the path the peer's packets take (direct, relay or none), else 0.");
  static constexpr std::array<std::string_view, 3> kPaths = {"direct", "relay", "none"};
  for (const PeerMetrics& p : v.peers) {
    // A path outside the three names, including an empty one, counts as "none".
    const bool known = std::ranges::find(kPaths, p.path) != kPaths.end();
    for (std::string_view path : kPaths) {
      // Every peer gets all three samples. For "relay" they are direct 0, relay 1 and none 0; for
      // an unknown path they are direct 0, relay 0 and none 1.
      const bool on = known ? p.path == path : path == "none";
      w.sample("tavrin_peer_path", Format("%s,path=\"%s\"", peerLabels(p), path), uint64_t{on});
    }
  }
  w.family("tavrin_peer_rtt_seconds", "gauge", "Round-trip time of the direct path to the peer; absent when unknown.");
  for (const PeerMetrics& p : v.peers) {
    if (p.rtt <= std::chrono::nanoseconds::zero()) continue;
    // The value is in seconds, so an rtt of 1.5 ms prints as 0.0015.
    w.sample("tavrin_peer_rtt_seconds", peerLabels(p), std::chrono::duration<double>(p.rtt).count());
  }
  w.family("tavrin_relay_connected", "gauge", "1 while the relay connection is up.");
  w.sample("tavrin_relay_connected", "", uint64_t{v.relayConnected});
  w.family("tavrin_control_connected", "gauge", "1 while the control plane session is up.");
  w.sample("tavrin_control_connected", "", uint64_t{v.controlConnected});
  w.family("tavrin_control_state", "gauge", "1 for the control connection's current state.");
  // Always a single sample with value 1, and its state label is whatever text the view holds, even
  // when empty.
  w.sample("tavrin_control_state", Format("state=\"%s\"", labelValue(v.controlState)), uint64_t{1});
  w.family("tavrin_control_reconnects_total", "counter", "Fresh control connections after the first.");
  w.sample("tavrin_control_reconnects_total", "", v.controlReconnects);
  w.family("tavrin_network_changes_total", "counter", "Changes of the host's network the daemon reacted to.");
  w.sample("tavrin_network_changes_total", "", v.networkChanges);
  w.family("tavrin_magicdns_queries_total", "counter",
           "MagicDNS queries answered from the network map or forwarded to the upstream resolvers.");
  // Both results are samples of one family, told apart only by the result label.
  w.sample("tavrin_magicdns_queries_total", "result=\"answered\"", v.dnsAnswered);
  w.sample("tavrin_magicdns_queries_total", "result=\"forwarded\"", v.dnsForwarded);
  w.family("tavrin_filter_dropped_packets_total", "counter", "Inbound packets the access rules refused.");
  w.sample("tavrin_filter_dropped_packets_total", "", v.filterDropped);
  return w.take();
}

}  // namespace tavrin::localapi
