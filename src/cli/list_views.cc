/*
 * Turns the daemon's peers, routes and WireGuard replies into rows, then into tab-separated tables
 * that AlignColumns lines up. Each decoder gives decodeList a lambda that reads every key with
 * field and keeps the first error. Each formatter prints a fixed header and one line per row, or a
 * single sentence when there are no rows.
 */
#include "cli/list_views.h"

#include "base/table.h"
#include "cli/json_fields.h"

namespace tavrin::cli {
namespace {

using nlohmann::json;

// The first failing read, else success.
Status all(std::initializer_list<Status> reads) {
  // Every read in the list has already run when the list is built, so later keys may have been
  // written even when an earlier one failed; only the first failure is returned.
  for (const Status& ok : reads) {
    if (!ok) return ok;
  }
  return {};
}

// An empty optional column shows "-" so the aligned table keeps a visible cell.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string peerColumn(const routeResponse& r) {
  if (r.Peer.empty()) return "-";
  if (r.PeerIP.empty()) return r.Peer;
  return r.Peer + " (" + r.PeerIP + ")";
}

// A key is cut by bytes: the device prints keys as hex, so a byte is a character.
std::string shortKey(const std::string& key) { return key.size() > 16 ? key.substr(0, 16) + "\u2026" : key; }

}  // namespace

// The keys are the daemon's snake_case names; an element lacking some of them keeps empty strings
// for those fields.
Result<std::vector<peerResponse>> decodePeers(const std::string& body) {
  return decodeList<peerResponse>(body, [](const json& el, peerResponse& p) {
    return all({field(el, "name", p.Name), field(el, "ip", p.IP), field(el, "path", p.Path), field(el, "rtt", p.RTT),
                field(el, "last_seen", p.LastSeen)});
  });
}

Result<std::vector<routeResponse>> decodeRoutes(const std::string& body) {
  return decodeList<routeResponse>(body, [](const json& el, routeResponse& r) {
    return all({field(el, "prefix", r.Prefix), field(el, "via", r.Via), field(el, "active", r.Active),
                field(el, "kind", r.Kind), field(el, "peer", r.Peer), field(el, "peer_ip", r.PeerIP),
                field(el, "state", r.State)});
  });
}

// handshake must be a JSON boolean and the byte counts JSON integers; one float count fails the
// whole list.
Result<std::vector<wgResponse>> decodeWireGuard(const std::string& body) {
  return decodeList<wgResponse>(body, [](const json& el, wgResponse& w) {
    return all({field(el, "public_key", w.PublicKey), field(el, "endpoint", w.Endpoint),
                field(el, "handshake", w.Handshake), field(el, "tx_bytes", w.TxBytes),
                field(el, "rx_bytes", w.RxBytes)});
  });
}

std::string formatPeers(const std::vector<peerResponse>& rows) {
  if (rows.empty()) return "No peers connected.\n";
  std::string t = "NAME\tIP\tPATH\tRTT\tLAST SEEN\n";
  // RTT and LAST SEEN are printed as the strings the daemon sent, with no dash when they are
  // empty.
  for (const peerResponse& p : rows) t += p.Name + "\t" + p.IP + "\t" + p.Path + "\t" + p.RTT + "\t" + p.LastSeen + "\n";
  return AlignColumns(t);
}

std::string formatRoutes(const std::vector<routeResponse>& rows) {
  if (rows.empty()) return "No routes.\n";
  std::string t = "PREFIX\tKIND\tVIA\tPEER\tSTATE\n";
  for (const routeResponse& r : rows) {
    t += r.Prefix + "\t" + r.Kind + "\t" + orDash(r.Via) + "\t" + peerColumn(r) + "\t" + r.State + "\n";
  }
  return AlignColumns(t);
}

std::string formatWireGuard(const std::vector<wgResponse>& rows) {
  if (rows.empty()) return "No WireGuard peers configured.\n";
  std::string t = "PUBLIC KEY\tENDPOINT\tHANDSHAKE\tTX\tRX\n";
  for (const wgResponse& w : rows) {
    // The handshake prints as true or false, and the counters as plain decimal byte counts with no
    // units, for example 1048576.
    t += shortKey(w.PublicKey) + "\t" + orDash(w.Endpoint) + "\t" + (w.Handshake ? "true" : "false") + "\t" +
         std::to_string(w.TxBytes) + "\t" + std::to_string(w.RxBytes) + "\n";
  }
  return AlignColumns(t);
}

}  // namespace tavrin::cli
