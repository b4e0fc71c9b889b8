/*
 * Sends authenticated requests to the admin API for the command-line tools. registerAdminFlags
 * fills an adminFlags from flags and environment variables. adminRequest checks the key and base
 * URL, sets up TLS for https from pins, a CA file or the system store, appends the path and sends
 * one request with a bearer key and a deadline. pathEscape and queryEscape percent-encode values
 * placed into such paths.
 */
#include "cli/admin_request.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/env.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "client/http_request.h"
#include "tlsid/trust.h"

namespace tavrin::cli {

const char kDefaultAdminAPI[] = "https://localhost:8080";

namespace {

// Each request's deadline, counted from the moment it is sent.
constexpr auto kAdminTimeout = std::chrono::seconds(15);
// Replies are capped at 16 MiB (16 << 20 bytes) through the transport's max_body.
constexpr size_t kMaxAdminReply = 16 << 20;

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Every byte but keep's and the unreserved ones as %XX; spaceAsPlus writes " " as "+".
std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  // Each byte of a multi-byte character is escaped on its own. With nothing kept, "a b/é" gives
  // "a%20b%2F%C3%A9", or "a+b%2F%C3%A9" with spaceAsPlus.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Pins given as flags take precedence; otherwise TAVRIN_TLS_PIN is split, and an unset variable is
// passed as empty text.
std::vector<std::string> adminFlags::pins() const {
  if (!tlsPin.values().empty()) return tlsPin.values();
  const char* env = std::getenv("TAVRIN_TLS_PIN");
  return tlsid::SplitPins({env ? env : ""});
}

// A blank mesh adds no query, which leaves the mesh to the server; otherwise the trimmed name is
// escaped, so "my mesh" gives "?mesh=my+mesh".
std::string adminFlags::meshQuery() const {
  std::string_view m = TrimSpace(mesh);
  if (m.empty()) return "";
  return "?mesh=" + queryEscape(m);
}

// Defaults come from TAVRIN_API, TAVRIN_ADMIN_KEY and TAVRIN_MESH when they are set; the admin-key
// default is hidden because it can be the key itself.
void registerAdminFlags(FlagSet& fs, adminFlags& f) {
  fs.Var(f.tlsPin, "tls-pin", "Server key fingerprint, sha256:… (repeat or comma-separate to accept several)");
  fs.StringVar(&f.api, "api", envDefault("TAVRIN_API", kDefaultAdminAPI), "Dashboard/API base URL");
  fs.StringVar(&f.adminKey, "admin-key", envDefault("TAVRIN_ADMIN_KEY", ""), "Admin key (or TAVRIN_ADMIN_KEY)");
  fs.HideDefault("admin-key");
  fs.StringVar(&f.tlsCA, "tls-ca", "", "PEM bundle to verify the server against");
  fs.BoolVar(&f.tlsSystem, "tls-system", false, "Verify against the system root store");
  fs.StringVar(&f.mesh, "mesh", envDefault("TAVRIN_MESH", ""),
               "Mesh to operate on (or TAVRIN_MESH); empty means the server's default mesh");
}

std::string adminTrustAddress(const client::URL& u) {
  if (!u.Port().empty()) return u.host;
  return netip::JoinHostPort(u.Hostname(), "443");
}

// The key and URL are trimmed, and TLS settings are built only for an https base. Any HTTP status
// is returned in adminReply; only a failure to send or receive becomes an error, prefixed with the
// method and target.
Result<adminReply> adminRequest(const adminFlags& f, const std::string& method, const std::string& path,
                                const std::optional<std::string>& body) {
  std::string key(TrimSpace(f.adminKey));
  if (key.empty()) return Fail("admin key is required (pass --admin-key or set TAVRIN_ADMIN_KEY)");
  std::string_view api = TrimSpace(f.api);
  auto base = client::ParseURL(api);
  if (!base || base->host.empty()) return Fail(Format("invalid API URL %q", f.api));

  client::HTTPTransport transport{.max_body = kMaxAdminReply};
  if (base->scheme == "https") {
    tlsid::ClientTrust trust{.Pins = f.pins(), .CAFile = std::string(TrimSpace(f.tlsCA)), .UseSystem = f.tlsSystem};
    auto config = trust.TLSConfig(adminTrustAddress(*base));
    if (!config) return Fail(config.error());
    transport.tls = std::move(*config);
  }

  // A base written with a final "/" would otherwise double the path's first one.
  while (api.ends_with('/')) api.remove_suffix(1);
  std::string target = std::string(api) + path;
  auto url = client::ParseURL(target);
  if (!url) return Fail(Format("invalid API URL %q", target));
  client::HTTPRequest req{.method = method, .url = *url, .headers = {{"Authorization", "Bearer " + key}}};
  // Content-Type is set only when a body is sent.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto res = client::SendHTTP(Context::Background(), req, transport, std::chrono::steady_clock::now() + kAdminTimeout);
  if (!res) return Fail(Errorf("%s %s: %w", method, target, res.error()));
  return adminReply{res->status, std::move(res->body)};
}

// '/' is escaped, so a value cannot add path segments: "a/b" gives "a%2Fb".
std::string pathEscape(std::string_view s) { return escape(s, "$&+:=@", false); }

// Only unreserved bytes are kept and spaces become '+', so "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) { return escape(s, "", true); }

}  // namespace tavrin::cli
