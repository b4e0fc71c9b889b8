// The update checker's HTTPS client (over SendHTTP): GET with a redirect policy that keeps the chain on
// HTTPS and on the configured host, an overall time limit and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/url.h"

namespace tavrin::client {

struct UpdateClientOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // for the whole chain
  size_t max_body = 65536;  // a longer body fails the request
  std::string ca_file;      // roots to trust instead of the system store (tests)
  std::string dns_servers;  // "addr:port,..." to ask instead of the system's DNS servers (tests)
};

struct HTTPSResponse {
  int status = 0;
  std::string body;
};

// Whether a redirect to next may be followed after the requests in via (the first being
// the configured URL).
Status CheckUpdateRedirect(const URL& next, const std::vector<URL>& via);

Result<HTTPSResponse> UpdateGet(const Context& ctx, const std::string& url, const UpdateClientOptions& opts = {});

}  // namespace tavrin::client
