// The certificates the host trusts as roots for TLS servers.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// Each certificate of the system's root store (Windows: the local machine's and the user's
// "ROOT"), DER-encoded.
Result<std::vector<std::string>> SystemRootCertificates();

}  // namespace tavrin::platform
