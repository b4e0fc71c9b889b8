// Certificates made on the spot: the development control plane's own identity, and the
// chains tests need.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::tlsid {

struct CertSpec {
  // Subject alternative names: DNS names or IP addresses. The first is also the common name.
  std::vector<std::string> names;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  bool is_ca = false;
};

struct KeyAndCert {
  std::string key_pem;   // PKCS#8, P-256
  std::string cert_pem;
};

// A new key and its certificate, signed by issuer, or self-signed when issuer is null.
Result<KeyAndCert> IssueCertificate(const CertSpec& want, const KeyAndCert* issuer = nullptr);

}  // namespace tavrin::tlsid
