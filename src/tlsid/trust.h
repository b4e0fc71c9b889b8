// How the control server's TLS identity is verified: pins, a private CA bundle or the
// system root store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsid/pin.h"
#include "tlsid/tls_config.h"

namespace grpc {
class ChannelCredentials;
}

namespace tavrin::tlsid {

struct ClientTrust {
  std::string Pin;                // one pin text
  std::vector<std::string> Pins;  // further pin texts, each possibly comma-separated
  std::string CAFile;             // PEM bundle of CA certificates
  bool UseSystem = false;         // verify against the system root store
  std::string ServerName;         // name to verify in the CA and system modes

  bool operator==(const ClientTrust&) const = default;

  // How many of the three modes (pins, CA bundle, system store) are set: 0 to 3.
  int Configured() const;
  // The distinct pins of Pin and Pins in first-seen order, or the first parse error.
  Result<std::vector<tlsid::Pin>> AllPins() const;
  // The index of the first equal pin in AllPins order, or -1 (also for unparsable pins).
  int MatchPin(const tlsid::Pin& presented) const;
  // The verification for a connection to address (host:port).
  Result<tlsid::TLSConfig> TLSConfig(std::string_view address) const;
  // gRPC transport credentials that verify the server as TLSConfig says.
  Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(std::string_view address) const;
};

// gRPC transport credentials whose handshake check is config's.
Result<std::shared_ptr<grpc::ChannelCredentials>> GrpcCredentials(tlsid::TLSConfig config);

}  // namespace tavrin::tlsid
