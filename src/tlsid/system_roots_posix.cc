/*
 * Loads the trusted roots from OpenSSL's default certificate paths into a fresh store, clearing
 * OpenSSL's error queue on failure.
 */
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "tlsid/tls_config.h"

namespace tavrin::tlsid {

Result<std::shared_ptr<X509_STORE>> SystemRoots() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return Fail("tlsid: cannot load the system root store");
  }
  return store;
}

}  // namespace tavrin::tlsid
