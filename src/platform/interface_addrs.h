// The addresses of the host's network interfaces, in the order the system lists them.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::platform {

// Every address of every interface that is up, IPv4-mapped addresses unmapped.
Result<std::vector<netip::Addr>> InterfaceAddrs();

}  // namespace tavrin::platform
