// The host:port a listener of the development control plane binds: an empty host means every
// local address, port 0 a free one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavrin::devcontrol {

// Errors read "<what> address "<listen>": ...".
Result<std::pair<boost::asio::ip::address, uint16_t>> ParseListenAddress(std::string_view what,
                                                                         const std::string& listen);

}  // namespace tavrin::devcontrol
