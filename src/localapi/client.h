// The client side of the local API: one HTTP request over the control socket.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavrin::localapi {

struct ClientReply {
  unsigned status = 0;
  std::string body;
};

// One request to the daemon on the socket at path ("Host: localhost"); a POST carries body
// as JSON. Only the connect is limited in time.
Result<ClientReply> Call(const std::string& path, const std::string& method, const std::string& target,
                         const std::string& body = {},
                         std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(5));

}  // namespace tavrin::localapi
