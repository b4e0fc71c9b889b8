/*
 * Builds the credentials a daemon session dials the control server with, and the text telling the
 * user how the server is trusted. serverCredentials copies the configured trust, substitutes
 * remembered pins when no mode is set, turns the trust into a TLSConfig and then into gRPC
 * credentials, and describes it with describeTrust. After the registration call, recordPinMatch
 * checks the leaf the server presented against the same trust's pins and uses describeMatchedPin
 * to say which one was accepted.
 */
#include "tlsid/session_trust.h"

#include "base/format.h"
#include "base/log.h"

namespace tavrin::tlsid {

// Pin mode is tested first. If the pins fail to parse or come to none, only the generic wording is
// returned. With three pins it reads "server key pinned to any of 3: " followed by their short
// forms.
std::string describeTrust(const ClientTrust& trust) {
  if (!trust.Pin.empty() || !trust.Pins.empty()) {
    auto pins = trust.AllPins();
    if (!pins || pins->empty()) return "server key pinned";
    if (pins->size() == 1) return "server key pinned to " + (*pins)[0].Short();
    std::string list;
    for (size_t i = 0; i < pins->size(); ++i) list += (i ? ", " : "") + (*pins)[i].Short();
    return Format("server key pinned to any of %d: %s", static_cast<int>(pins->size()), list);
  }
  if (!trust.CAFile.empty()) return "verified against " + trust.CAFile;
  if (trust.UseSystem) return "verified against the system root store";
  return "";
}

std::string describeMatchedPin(int index, int count, const Pin& presented) {
  if (count == 1) return "server key pinned to " + presented.Short();
  return Format("server key pinned to %s (pin %d of %d accepted)", presented.Short(), index + 1, count);
}

Result<SessionCredentials> serverCredentials(const ClientTrust& configured, const std::string& server_addr,
                                             const std::vector<std::string>& remembered_pins) {
  ClientTrust trust = configured;
  // Remembered pins apply only when no mode at all is set, so a conflicting mix still reaches
  // TLSConfig unchanged and reports its error.
  if (trust.Configured() == 0 && !remembered_pins.empty()) {
    trust.Pins = remembered_pins;
    log::Printf("[daemon] verifying %s against the key pinned on a previous connection", server_addr);
  }
  auto config = trust.TLSConfig(server_addr);
  if (!config) return Fail(config.error());
  // This is read before the config is moved into the credentials, and it is empty in pin mode.
  std::string name = config->server_name();
  auto creds = GrpcCredentials(std::move(*config));
  if (!creds) return Fail(creds.error());
  return SessionCredentials{std::move(*creds), trust, describeTrust(trust), name};
}

PinMatch recordPinMatch(const control::PeerInfo& peer, const ClientTrust& trust) {
  auto pins = trust.AllPins();
  if (!pins || pins->empty()) return {};
  PinMatch out;
  for (const Pin& p : *pins) out.pins.push_back(p.String());
  if (!peer.leaf_pem.empty()) {
    auto presented = PinFromPEM(peer.leaf_pem);
    if (!presented) return out;
    // MatchPin rebuilds the same AllPins list, so index lines up with pins. A key matching none
    // leaves matched empty while pins stays filled.
    int index = trust.MatchPin(*presented);
    if (index < 0) return out;
    out.matched = presented->String();
    out.description = describeMatchedPin(index, static_cast<int>(pins->size()), *presented);
    return out;
  }
  // Without the handshake's certificate, a single pin is the only one that can have matched.
  if (pins->size() == 1) out.matched = out.pins[0];
  return out;
}

}  // namespace tavrin::tlsid
