// The panel's view of who is asking: origins, Host headers and host names reduced to one
// canonical text each, so that a comparison of texts is a comparison of addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::desktop {

// "http(s)://" and the normalized authority of an origin with nothing after it.
Result<std::string> normalizeDesktopOrigin(std::string_view text);
// A Host header (or an origin's authority) for scheme: canonical host, the port kept as
// written unless it is the scheme's default.
Result<std::string> normalizeDesktopAuthority(std::string_view authority, std::string_view scheme);
// An IP address in canonical form (IPv6 with its zone) or a lower-cased DNS name.
Result<std::string> normalizeDesktopHostname(std::string_view host);

}  // namespace tavrin::desktop
