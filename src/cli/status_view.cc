/*
 * Decodes the daemon's status JSON into statusResponse and renders it as an aligned label and
 * value block. decodeStatus parses without exceptions and treats a JSON null as an all-default
 * reply. It checks every known key through field and returns the first type mismatch. formatStatus
 * builds tab-separated lines in a fixed order, and AlignColumns lines up the values; empty
 * optional values show as a dash.
 */
#include "cli/status_view.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/table.h"
#include "cli/json_fields.h"

namespace tavrin::cli {
namespace {

using nlohmann::json;

// Known state strings map to fixed labels. An unknown or empty state falls back to the Connected
// flag, so an empty State with Connected true still shows Connected.
std::string stateLabel(const statusResponse& s) {
  if (s.State == "connected") return "Connected \u2713";
  if (s.State == "connecting") return "Connecting\u2026";
  if (s.State == "key expired") return "Key expired, registering again\u2026";
  if (s.State == "disconnected") return "Disconnected \u2717";
  if (s.State == "pending approval") return "Pending approval \u23f3";
  if (s.State == "error") return "Error \u2717";
  return s.Connected ? "Connected \u2713" : "Disconnected \u2717";
}

std::string relayText(const statusResponse& s) {
  // The policy restriction overrides the connection flag. Otherwise the relay address is appended
  // when known: RelayConnected false with Relay "r:443" gives "not connected (r:443)".
  if (s.RelayRestricted) return "restricted by policy";
  std::string text = s.RelayConnected ? "connected" : "not connected";
  if (!s.Relay.empty()) text += " (" + s.Relay + ")";
  return text;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

Result<statusResponse> decodeStatus(const std::string& body) {
  // The third argument false makes parse return a discarded value instead of throwing on bad
  // input.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("malformed JSON"));
  statusResponse s;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return Fail(Errorf("cannot decode %s into a status object", std::string(doc.type_name())));
  // Every field call runs while the list is built, before the loop checks any of them, and the
  // first failure in list order is returned.
  for (Status ok : {field(doc, "connected", s.Connected), field(doc, "state", s.State),
                    field(doc, "state_detail", s.StateDetail), field(doc, "ip", s.IP), field(doc, "server", s.Server),
                    field(doc, "hostname", s.Hostname), field(doc, "uptime", s.Uptime),
                    field(doc, "peer_count", s.PeerCount), field(doc, "public_endpoint", s.PublicEndpoint),
                    field(doc, "relay", s.Relay), field(doc, "relay_connected", s.RelayConnected),
                    field(doc, "control", s.Control), field(doc, "update_available", s.UpdateAvailable),
                    field(doc, "update_version", s.UpdateVersion), field(doc, "update_url", s.UpdateURL),
                    field(doc, "relay_restricted", s.RelayRestricted)}) {
    if (!ok) return Fail(ok.error());
  }
  return s;
}

std::string formatStatus(const statusResponse& s) {
  std::string t = "Status:\t" + stateLabel(s) + "\n";
  if (!s.StateDetail.empty()) t += "Detail:\t" + s.StateDetail + "\n";
  t += "IP:\t" + s.IP + "\n";
  t += "Device name:\t" + orDash(s.Hostname) + "\n";
  t += "Server:\t" + s.Server + "\n";
  t += "Uptime:\t" + s.Uptime + "\n";
  t += "Peers:\t" + std::to_string(s.PeerCount) + "\n";
  t += "Public endpoint:\t" + orDash(s.PublicEndpoint) + "\n";
  t += "Relay:\t" + relayText(s) + "\n";
  t += "Control:\t" + orDash(s.Control) + "\n";
  if (s.UpdateAvailable) {
    std::string u = "available";
    if (!s.UpdateVersion.empty()) u += " (" + s.UpdateVersion + ")";
    if (!s.UpdateURL.empty()) u += " \u2014 " + s.UpdateURL;
    t += "Update:\t" + u + "\n";
  }
  return AlignColumns(t);
}

}  // namespace tavrin::cli
