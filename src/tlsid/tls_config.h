// A decided way of checking a server's certificate chain, usable by gRPC's handshake hook
// and by OpenSSL contexts alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsid/pin.h"

typedef struct x509_store_st X509_STORE;

namespace tavrin::tlsid {

class TLSConfig {
 public:
  // Accepts any chain whose leaf key has one of pins (names are not checked).
  static TLSConfig ForPins(std::vector<Pin> pins);
  // Standard chain and name verification of server_name against roots.
  static TLSConfig ForRoots(std::shared_ptr<X509_STORE> roots, std::string server_name);

  // The presented chain, PEM certificates leaf first. Failures carry the verifier's
  // wording ("certificate has expired", "hostname mismatch", ...) or wrap ErrPinMismatch.
  Status VerifyPEMChain(std::string_view chain_pem) const;

  bool pinned() const { return !pins_.empty(); }
  // The name verified in the chain modes; empty in pin mode.
  const std::string& server_name() const { return server_name_; }

 private:
  std::vector<Pin> pins_;
  std::shared_ptr<X509_STORE> roots_;
  std::string server_name_;
};

// Every certificate of a PEM bundle in a fresh store, each one a trust anchor (a chain may
// end at an intermediate of the bundle); "tlsid: read CA bundle: %w" or
// "tlsid: %s contains no usable certificates" on failure.
Result<std::shared_ptr<X509_STORE>> LoadCABundle(const std::string& path);
// The operating system's default trust store.
Result<std::shared_ptr<X509_STORE>> SystemRoots();

}  // namespace tavrin::tlsid
