/*
 * Dispatches each request by its exact path, with any query string dropped. The checks run in a
 * fixed order: path, then method, then the caller's authorization, then the handler. A wrong
 * method therefore gets 405 before the caller is checked. A path with no route gets a plain-text
 * 404.
 */
#include "localapi/router.h"

#include "base/log.h"

namespace tavrin::localapi {
namespace {

// For example, "/status?x=1" becomes "/status", and a target without '?' is kept whole.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

Response notFound() {
  Response res{http::status::not_found, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  res.prepare_payload();
  return res;
}

}  // namespace

Response RespondJSON(http::status status, const json::Value& value) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = json::EncodeLine(value);
  res.prepare_payload();
  return res;
}

Router::Router(std::vector<Route> routes, std::set<std::string> allowed)
    : routes_(std::move(routes)), allowed_(std::move(allowed)) {}

Reply Router::Serve(const Request& req, const Caller* caller) const {
  const std::string_view path = pathOf(req.target());
  // The first route whose path matches decides the outcome. A later route with the same path is
  // never reached, even when its method would match.
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (req.method_string() != route.method) {
      Response res = RespondJSON(http::status::method_not_allowed, json::Value::Map().Set("error", "method not allowed"));
      // Allow names the route's single method.
      res.set(http::field::allow, route.method);
      return {std::move(res), {}};
    }
    // The caller may be nullptr; Authorize decides for that case too, against the allowed set.
    if (auto ok = Authorize(caller, allowed_); !ok) {
      log::Printf("[local-api] refused %s %s: %v", std::string(req.method_string()), std::string(path), ok.error());
      return {RespondJSON(http::status::forbidden, json::Value::Map().Set("error", "forbidden")), {}};
    }
    return route.handler(req);
  }
  return {notFound(), {}};
}

}  // namespace tavrin::localapi
