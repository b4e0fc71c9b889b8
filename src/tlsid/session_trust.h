// The daemon's side of server trust: which trust a session dials with (remembered pins
// when none is configured), what the user is told about it, and which pin matched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/client.h"
#include "tlsid/trust.h"

namespace tavrin::tlsid {

// The description of trust with exactly one mode set (without the "tls, " lead).
std::string describeTrust(const ClientTrust& trust);
// The description after the presented key matched pin number index (0-based) of count.
std::string describeMatchedPin(int index, int count, const Pin& presented);

struct SessionCredentials {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  ClientTrust trust;        // the effective trust
  std::string description;  // describeTrust(trust)
  // The name to send in the handshake (control::Dial's tls_server_name): the verified name
  // in the chain modes, empty in pin mode (the dialled host is sent).
  std::string tls_server_name;
};

// Credentials for dialling server_addr. When configured sets no mode, the pins remembered
// for that server are used (logging "[daemon] verifying %s against the key pinned on a
// previous connection"). The caller stores "tls, " + description as its controlTrust and
// prints "Control channel: TLS, %s\n".
Result<SessionCredentials> serverCredentials(const ClientTrust& configured, const std::string& server_addr,
                                             const std::vector<std::string>& remembered_pins);

struct PinMatch {
  std::string matched;            // full text of the pin the server matched, or empty
  std::vector<std::string> pins;  // full texts of every configured pin (empty outside pin mode)
  std::string description;        // when not empty, the new controlTrust is "tls, " + description
};

// Which configured pin the server presented during the registration call seen as peer.
PinMatch recordPinMatch(const control::PeerInfo& peer, const ClientTrust& trust);

}  // namespace tavrin::tlsid
