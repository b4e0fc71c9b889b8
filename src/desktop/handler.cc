/*
 * Handles the panel's HTTP requests. Construction normalizes the panel origin once and renders the
 * page with a CSRF token and a script nonce. Serve then rejects any request whose Host header does
 * not normalize to the panel's authority before route dispatches by path. The read endpoints relay
 * GET requests to the daemon, while /api/down demands POST, the exact origin and the token.
 */
#include "desktop/handler.h"

#include <array>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "desktop/origin.h"
#include "desktop/page.h"
#include "localapi/router.h"

namespace tavrin::desktop {
namespace {

// Drops the query string, so "/api/peers?x=1" routes as "/api/peers".
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view firstValue(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

Response plainText(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The request's one Host header, normalized; several count as none.
Result<std::string> requestAuthority(const Request& req, std::string_view scheme) {
  // Counting first means a request with two Host headers is refused, even when the first one would
  // match.
  if (req.count(http::field::host) != 1) return Fail(std::string("exactly one Host header expected"));
  return normalizeDesktopAuthority(firstValue(req, "Host"), scheme);
}

Response notFound() { return plainText(http::status::not_found, "404 page not found\n"); }

Response methodNotAllowed() {
  Response res{http::status::method_not_allowed, 11};
  res.prepare_payload();
  return res;
}

// The daemon's body as it came, whatever its status.
Response relayed(const std::string& body, bool noStore) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  if (noStore) res.set(http::field::cache_control, "no-store");
  res.body() = body;
  res.prepare_payload();
  return res;
}

}  // namespace

Response writeDesktopJSON(http::status status, const json::Value& value) {
  Response res = localapi::RespondJSON(status, value);
  res.set(http::field::cache_control, "no-store");
  return res;
}

// 32 random bytes encode to 43 unpadded URL-safe characters, which fit in a header and a CSP nonce
// without escaping.
Result<std::string> newDesktopRandomToken() {
  std::array<uint8_t, 32> bytes;
  if (auto ok = crypto::RandomBytes(bytes); !ok) return Fail(ok.error());
  return Base64URLEncode(bytes);
}

Result<DesktopHandler> newDesktopHandler(std::string_view origin, DaemonApi api) {
  auto token = newDesktopRandomToken();
  if (!token) return Fail(Errorf("generate desktop CSRF token: %v", token.error()));
  return newDesktopHandlerWithToken(origin, std::move(*token), std::move(api));
}

Result<DesktopHandler> newDesktopHandlerWithToken(std::string_view origin, std::string token, DaemonApi api) {
  auto nonce = newDesktopRandomToken();
  if (!nonce) return Fail(Errorf("generate desktop script nonce: %v", nonce.error()));
  return newDesktopHandlerWithSecrets(origin, std::move(token), std::move(*nonce), std::move(api));
}

Result<DesktopHandler> newDesktopHandlerWithSecrets(std::string_view origin, std::string token, std::string nonce,
                                                    DaemonApi api) {
  // An empty token would equal a missing X-Tavrin-CSRF header in desktopMutationAllowed, since
  // both compare as zero bytes.
  if (token.empty() || nonce.empty()) return Fail(std::string("desktop security tokens must not be empty"));
  auto normalized = normalizeDesktopOrigin(origin);
  if (!normalized) return Fail(Errorf("invalid desktop origin %q: %v", std::string(origin), normalized.error()));
  const size_t sep = normalized->find("://");
  DesktopHandler h;
  h.origin_ = *normalized;
  h.scheme_ = normalized->substr(0, sep);
  auto authority = normalizeDesktopAuthority(std::string_view(*normalized).substr(sep + 3), h.scheme_);
  if (!authority) return Fail(Errorf("invalid desktop host %q: %v", *normalized, authority.error()));
  h.authority_ = *authority;
  h.page_ = FillPanelPage(PanelTemplate(), token, nonce);
  h.token_ = std::move(token);
  h.nonce_ = std::move(nonce);
  h.api_ = std::move(api);
  return h;
}

// A missing or different Origin fails before the token is compared. The token comparison takes
// time independent of how much of the header matches.
bool desktopMutationAllowed(const Request& req, std::string_view expectedOrigin, std::string_view token) {
  auto origin = normalizeDesktopOrigin(firstValue(req, "Origin"));
  if (!origin || *origin != expectedOrigin) return false;
  return crypto::ConstantTimeEqual(crypto::AsBytes(firstValue(req, "X-Tavrin-CSRF")), crypto::AsBytes(token));
}

// The host check comes before anything else, so a page on a rebound name reaches nothing.
Response DesktopHandler::Serve(const Request& req) const {
  auto host = requestAuthority(req, scheme_);
  if (!host || *host != authority_) {
    Response res = plainText(http::status::forbidden, "forbidden\n");
    res.set(http::field::cache_control, "no-store");
    return res;
  }
  return route(req);
}

Response DesktopHandler::route(const Request& req) const {
  const std::string_view path = pathOf(req.target());
  if (path == "/api/info") return info();
  if (path == "/api/status") {
    // The fallbacks give the page data of the expected shape when the daemon cannot be reached;
    // for example, status reports neither connected nor daemon.
    return proxyGet(req, "/status", json::Value::Map().Set("connected", false).Set("daemon", false));
  }
  if (path == "/api/peers") return proxyGet(req, "/peers", json::Value::Array{});
  if (path == "/api/routes") return proxyGet(req, "/routes", json::Value::Array{});
  if (path == "/api/wg") return proxyGet(req, "/wg", json::Value::Array{});
  if (path == "/api/down") return down(req);
  // Anything unmatched falls to index, which serves only "/" and answers 404 for every other path.
  return index(req);
}

Response DesktopHandler::index(const Request& req) const {
  if (pathOf(req.target()) != "/") return notFound();
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  // Only scripts carrying this run's nonce may execute, and connect-src 'self' limits the page's
  // requests to the panel's own origin.
  res.set("Content-Security-Policy", "default-src 'none'; connect-src 'self'; script-src 'nonce-" + nonce_ +
                                         "'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                                         "frame-ancestors 'none'; object-src 'none'");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.body() = page_;
  res.prepare_payload();
  return res;
}

Response DesktopHandler::info() const {
  return writeDesktopJSON(http::status::ok,
                          json::Value::Map().Set("socket", api_.socketPath()).Set("version", TAVRIN_VERSION));
}

Response DesktopHandler::proxyGet(const Request& req, const std::string& daemonPath,
                                  const json::Value& fallback) const {
  // Reads accept only GET; other methods get 405 before the daemon is asked.
  if (req.method() != http::verb::get) return methodNotAllowed();
  auto body = api_.get(daemonPath);
  // A daemon failure still answers 200, with daemon false, the fallback as data and the error
  // text. The page thus shows the failure instead of a failed request.
  if (!body) {
    return writeDesktopJSON(
        http::status::ok,
        json::Value::Map().Set("daemon", false).Set("data", fallback).Set("error", body.error().message()));
  }
  return relayed(*body, true);
}

Response DesktopHandler::down(const Request& req) const {
  // Method, then origin and token, are checked first, so a request failing any of them never
  // reaches the daemon.
  if (req.method() != http::verb::post) return methodNotAllowed();
  if (!desktopMutationAllowed(req, origin_, token_)) {
    return writeDesktopJSON(http::status::forbidden, json::Value::Map().Set("error", "forbidden").Set("ok", false));
  }
  auto body = api_.post("/down", "{}");
  // Here a daemon failure is 502 with ok false, unlike the reads' 200 fallback.
  if (!body) {
    return writeDesktopJSON(http::status::bad_gateway,
                            json::Value::Map().Set("error", body.error().message()).Set("ok", false));
  }
  return relayed(*body, false);
}

}  // namespace tavrin::desktop
