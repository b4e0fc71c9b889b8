// The panel's HTTP handler: the host check in front of every request, the page, the read
// relays to the daemon and the one state-changing request, which needs the panel's exact
// origin and the run's CSRF token.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavrin::desktop {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The daemon's local API as the panel reaches it (the command-line client's own requests).
struct DaemonApi {
  std::function<Result<std::string>(const std::string& path)> get;
  std::function<Result<std::string>(const std::string& path, const std::string& body)> post;
  std::function<std::string()> socketPath;
};

class DesktopHandler {
 public:
  Response Serve(const Request& req) const;

 private:
  friend Result<DesktopHandler> newDesktopHandlerWithSecrets(std::string_view origin, std::string token,
                                                             std::string nonce, DaemonApi api);
  DesktopHandler() = default;
  Response route(const Request& req) const;
  Response index(const Request& req) const;
  Response info() const;
  Response proxyGet(const Request& req, const std::string& daemonPath, const json::Value& fallback) const;
  Response down(const Request& req) const;

  std::string origin_;     // normalized
  std::string scheme_;     // of origin_
  std::string authority_;  // what every Host header must normalize to
  std::string token_;
  std::string nonce_;
  std::string page_;
  DaemonApi api_;
};

// 32 bytes from the system's secure random source as unpadded URL-safe base64.
Result<std::string> newDesktopRandomToken();

// A handler with a fresh CSRF token and script nonce.
Result<DesktopHandler> newDesktopHandler(std::string_view origin, DaemonApi api);
Result<DesktopHandler> newDesktopHandlerWithToken(std::string_view origin, std::string token, DaemonApi api);
Result<DesktopHandler> newDesktopHandlerWithSecrets(std::string_view origin, std::string token, std::string nonce,
                                                    DaemonApi api);

// The request's Origin names the panel exactly and it carries the run's token.
bool desktopMutationAllowed(const Request& req, std::string_view expectedOrigin, std::string_view token);

// "application/json", "no-store", the value and a line feed.
Response writeDesktopJSON(http::status status, const json::Value& value);

}  // namespace tavrin::desktop
