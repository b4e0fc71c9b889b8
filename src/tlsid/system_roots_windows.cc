#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/format.h"
#include "platform/root_store.h"
#include "tlsid/tls_config.h"

namespace tavrin::tlsid {

// OpenSSL's default paths name files a Windows host does not have: the trusted roots are the
// system's own store.
Result<std::shared_ptr<X509_STORE>> SystemRoots() {
  auto certs = platform::SystemRootCertificates();
  if (!certs) return Fail(Errorf("tlsid: cannot load the system root store: %w", certs.error()));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail("tlsid: cannot load the system root store");
  int added = 0;
  for (const std::string& der : *certs) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // One the library cannot read is skipped, as OpenSSL skips them in a bundle file.
    if (cert) added += X509_STORE_add_cert(store.get(), cert.get()) == 1;
  }
  ERR_clear_error();
  if (added == 0) return Fail("tlsid: the system root store holds no usable certificates");
  return store;
}

}  // namespace tavrin::tlsid
