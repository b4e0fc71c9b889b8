// The control plane's lasting identity in its data directory: the TLS key and self-signed
// certificate (whose key pin nodes are given) and the secret behind relay tokens.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tlsid/certgen.h"
#include "tlsid/pin.h"

namespace tavrin::devcontrol {

struct Identity {
  tlsid::KeyAndCert tls;
  tlsid::Pin pin;
  std::string relay_secret;
  std::string admin_token;  // required by the admin interface; empty without it
};

// Reads control-tls.key, control-tls.crt, relay.secret and, when with_admin_token,
// admin.token from dir, creating what is missing (the certificate carries names). The
// secrets' files are made readable by the owner only, also when they were not.
Result<Identity> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& names,
                                      bool with_admin_token);

}  // namespace tavrin::devcontrol
