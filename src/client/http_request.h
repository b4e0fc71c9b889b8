// One HTTP/1.1 exchange on a connection of its own, over TLS checked by a tlsid::TLSConfig or
// in the clear. The update checker and the administration commands both send through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/url.h"
#include "tlsid/tls_config.h"

namespace tavrin::client {

extern const Error ErrHTTPTimeout;  // "request timed out"

struct HTTPRequest {
  std::string method = "GET";
  URL url;  // "https" or "http"; its host (with any port) also goes into the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
  std::string location;  // the Location header, for callers that follow redirects
};

struct HTTPTransport {
  // How an "https" server's chain is checked; required for "https", unused for "http".
  std::optional<tlsid::TLSConfig> tls;
  size_t max_body = 65536;  // a longer body fails the request
  std::string dns_servers;  // "addr:port,..." to ask instead of the system's DNS servers
};

// The server's reply, whatever its status. Fails with ctx's error once it is cancelled, with
// ErrHTTPTimeout at deadline, else with the lookup's, connection's, chain check's or
// exchange's failure. Nothing is sent before the server's chain passed the check.
Result<HTTPResponse> SendHTTP(const Context& ctx, const HTTPRequest& req, const HTTPTransport& transport,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace tavrin::client
