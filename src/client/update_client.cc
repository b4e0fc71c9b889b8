/*
 * Performs the update checker's GET over SendHTTP and follows redirects itself. Each Location is
 * resolved against the URL that returned it, then checked by CheckUpdateRedirect against the URLs
 * already requested. TLS roots come from the system store or opts.ca_file, and the TLS name is
 * fixed to the first URL's host, which the redirect rule keeps valid. One deadline, computed once,
 * covers the whole chain.
 */
#include "client/update_client.h"

#include "base/format.h"
#include "base/strings.h"
#include "client/http_request.h"

namespace tavrin::client {
namespace {

// location read against base, as browsers resolve a Location header.
Result<URL> ResolveLocation(const URL& base, const std::string& location) {
  auto loc = ParseURL(location);
  if (!loc) return Fail(loc.error());
  // An absolute location is returned as parsed, whatever its scheme; the redirect check decides
  // afterwards whether it may be followed.
  if (!loc->scheme.empty()) return loc;
  std::string origin = base.scheme + "://" + base.host;
  std::string target;
  if (location.starts_with("//")) {
    target = base.scheme + ":" + location;
  } else if (location.starts_with("/")) {
    target = origin + location;
  } else {
    // A relative path replaces the last segment of the base path. Base path "/a/b.json" with
    // location "c.json" gives "/a/c.json", and an empty base path gives "/c.json". The base query
    // is dropped.
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    target = origin + (dir.empty() ? "/" : dir) + location;
  }
  return ParseURL(target);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Status CheckUpdateRedirect(const URL& next, const std::vector<URL>& via) {
  // via already holds the current request, so the sixth redirect (via of size six) is refused and
  // at most five are followed.
  if (via.size() > 5) return Fail("too many update redirects");
  if (next.scheme != "https") return Fail("update redirect must use HTTPS");
  if (next.has_user) return Fail("update redirect must not contain user info");
  // Hosts are compared case-insensitively with their port, so a change of port also counts as
  // leaving the configured host.
  if (via.empty() || LowerASCII(next.host) != LowerASCII(via.front().host)) {
    return Fail("update redirect must stay on the configured host");
  }
  return {};
}

Result<HTTPSResponse> UpdateGet(const Context& ctx, const std::string& url, const UpdateClientOptions& opts) {
  auto first = ParseURL(url);
  if (!first) return Fail(first.error());
  if (!IsAbsoluteHTTPSURL(*first)) return Fail("update URL must be an absolute HTTPS URL without user info");

  auto roots = opts.ca_file.empty() ? tlsid::SystemRoots() : tlsid::LoadCABundle(opts.ca_file);
  if (!roots) return Fail(Errorf("update check: trust store: %v", roots.error()));
  // Redirects stay on the first host, so one name is verified along the whole chain.
  HTTPTransport transport{tlsid::TLSConfig::ForRoots(*roots, first->Hostname()), opts.max_body, opts.dns_servers};
  // A steady_clock deadline shared by every request in the chain.
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;

  std::vector<URL> via;
  HTTPRequest req{.url = std::move(*first), .headers = {{"Accept", "application/json"}}};
  while (true) {
    // The URL is recorded before sending, so via's first entry is always the configured URL that
    // CheckUpdateRedirect compares against.
    via.push_back(req.url);
    auto res = SendHTTP(ctx, req, transport, deadline);
    if (!res) {
      if (Is(res.error(), ErrHTTPTimeout)) return Fail("update check timed out");
      // When ctx is cancelled, the transport error is returned unwrapped.
      if (ctx.Err()) return Fail(res.error());
      return Fail(Errorf("update check: %w", res.error()));
    }
    // A redirect status without a Location header is returned as the final response instead of
    // being followed; only status and body are kept.
    if (!IsRedirect(res->status) || res->location.empty()) return HTTPSResponse{res->status, std::move(res->body)};
    auto next = ResolveLocation(req.url, res->location);
    if (!next) return Fail(next.error());
    if (auto ok = CheckUpdateRedirect(*next, via); !ok) return Fail(ok.error());
    req.url = std::move(*next);
  }
}

}  // namespace tavrin::client
