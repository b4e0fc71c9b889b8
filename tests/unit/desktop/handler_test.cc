/*
 * Exercises the desktop panel's request handler end to end through Serve. Each handler is built
 * with a fixed origin, CSRF token and script nonce, plus a DaemonApi of three callables (GET,
 * POST, socket path). These come either from a recording ScriptedDaemon or from the command line's
 * own client. The tests pin the order of checks: the Host header is matched against the origin
 * before any routing, then path and method are routed, and /api/down also needs the exact Origin
 * and token. They also check the served page, byte-for-byte relaying, fallbacks without a daemon,
 * construction errors and per-run random secrets.
 */
#include "desktop/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/api_client.h"
#include "desktop/page.h"

namespace tavrin::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The panel's own origin, which the Host checks below compare against.
const std::string kOrigin = "http://127.0.0.1:38524";
// Token and nonce carry different prefixes, so counting one of them in the page cannot match the
// other.
const std::string kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
const std::string kNonce = "non_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// A name and value pair, so a request can carry the same header name more than once.
struct Header {
  std::string name, value;
};

// Version 11 is HTTP/1.1. An empty host adds no Host header, so callers can add none or several.
// Unlike set, insert keeps duplicates.
Request request(http::verb method, const std::string& target, const std::string& host,
                const std::vector<Header>& headers = {}) {
  Request req{method, target, 11};
  if (!host.empty()) req.set(http::field::host, host);
  for (const Header& h : headers) req.insert(h.name, h.value);
  return req;
}

// A daemon that answers every request with the same reply and remembers what it was asked.
struct ScriptedDaemon {
  // Returned for every call. Because it is a Result, a test can also make it an error. Each call
  // is logged as GET path or POST path body.
  Result<std::string> reply = std::string("[]");
  std::vector<std::string> calls;

  // The callables capture this, so the ScriptedDaemon must outlive every handler built from its
  // api(). The fixed socket path is what /api/info reports.
  DaemonApi api() {
    return {[this](const std::string& path) {
              calls.push_back("GET " + path);
              return reply;
            },
            [this](const std::string& path, const std::string& body) {
              calls.push_back("POST " + path + " " + body);
              return reply;
            },
            [] { return std::string("/run/tavrin/test.sock"); }};
  }
};

// EXPECT_TRUE reports the construction error text while letting the test go on.
DesktopHandler handlerFor(const std::string& origin, DaemonApi api) {
  auto h = newDesktopHandlerWithSecrets(origin, kToken, kNonce, std::move(api));
  EXPECT_TRUE(h) << h.error().message();
  return std::move(*h);
}

// The (absent) marker lets a test assert that a header is missing, as for the disconnect reply.
std::string header(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "(absent)" : std::string(it->value());
}

// Counts non-overlapping matches by restarting after each one: occurrences("aaaa", "aa") is 2, not
// 3.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Only a Host equal to the origin's authority is served. Port 80 may be left out but not written
// as 080. IPv6 forms naming the same address match, and host names match in any letter case, but a
// trailing dot does not. A second Host header, in either order, refuses the request.
TEST(DesktopHandler, HostHeaderMustNameThePanelItself) {
  struct Case {
    std::string origin;
    std::vector<std::string> hosts;  // every Host header the request carries
    bool served;
  };
  const Case cases[] = {
      {kOrigin, {"127.0.0.1:38524"}, true},
      {kOrigin, {"localhost:38524"}, false},
      {kOrigin, {"127.0.0.1:38525"}, false},
      {kOrigin, {"127.0.0.1"}, false},
      {kOrigin, {"evil.example:38524"}, false},
      {kOrigin, {}, false},
      {kOrigin, {""}, false},
      {kOrigin, {"127.0.0.1:38524", "evil.example"}, false},
      {kOrigin, {"evil.example", "127.0.0.1:38524"}, false},
      {"http://127.0.0.1:80", {"127.0.0.1"}, true},
      {"http://127.0.0.1:80", {"127.0.0.1:80"}, true},
      {"http://127.0.0.1:80", {"127.0.0.1:080"}, false},
      {"http://[::1]:38524", {"[0:0:0:0:0:0:0:1]:38524"}, true},
      {"http://[::1]:38524", {"[::2]:38524"}, false},
      {"http://localhost:38524", {"LOCALHOST:38524"}, true},
      {"http://localhost:38524", {"localhost.:38524"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " Host " + ::testing::PrintToString(c.hosts));
    ScriptedDaemon daemon;
    const DesktopHandler h = handlerFor(c.origin, daemon.api());
    // An empty host adds nothing, so the loop below sets exactly the case's Host headers,
    // including none.
    Request req = request(http::verb::get, "/api/status", "");
    for (const std::string& host : c.hosts) req.insert(http::field::host, host);
    const Response res = h.Serve(req);
    if (c.served) {
      EXPECT_EQ(res.result(), http::status::ok);
      // A served /api/status is relayed with its /api prefix removed.
      EXPECT_EQ(daemon.calls, std::vector<std::string>{"GET /status"});
    } else {
      EXPECT_EQ(res.result(), http::status::forbidden);
      // Host refusals are plain text, unlike the JSON refusal of a failed CSRF check.
      EXPECT_EQ(res.body(), "forbidden\n");
      EXPECT_EQ(header(res, "Cache-Control"), "no-store");
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(daemon.calls.empty());
    }
  }
}

// The host check comes first: a foreign host learns nothing, not even which paths exist.
TEST(DesktopHandler, ForeignHostIsRefusedBeforeRouting) {
  ScriptedDaemon daemon;
  const DesktopHandler h = handlerFor(kOrigin, daemon.api());
  // A valid mutation, an unknown path and the page itself all get the same 403 instead of their
  // usual 200 or 404.
  const Request requests[] = {
      request(http::verb::post, "/api/down", "localhost:38524", {{"Origin", kOrigin}, {"X-Tavrin-CSRF", kToken}}),
      request(http::verb::get, "/index.html", "localhost:38524"),
      request(http::verb::get, "/", "localhost:38524"),
  };
  for (const Request& req : requests) {
    SCOPED_TRACE(std::string(req.target()));
    const Response res = h.Serve(req);
    EXPECT_EQ(res.result(), http::status::forbidden);
    EXPECT_EQ(res.body(), "forbidden\n");
  }
  EXPECT_TRUE(daemon.calls.empty());
}

TEST(DesktopHandler, MutationNeedsTheExactOriginAndToken) {
  std::string lastCharDiffers = kToken;
  // kToken ends in E, so this copy has the same length and differs only in content.
  lastCharDiffers.back() = 'F';
  struct Case {
    const char* what;
    std::optional<std::string> origin, token;
    bool allowed;
  };
  // Origin letter case is ignored, as the upper-case scheme shows. Any other difference in scheme,
  // host or port, or a trailing path, is refused. The token must match in full, so no prefix or
  // extension is accepted.
  const Case cases[] = {
      {"exact origin and token", kOrigin, kToken, true},
      {"origin in other letter case", "HTTP://127.0.0.1:38524", kToken, true},
      {"origin naming localhost", "http://localhost:38524", kToken, false},
      {"origin on another port", "http://127.0.0.1:38525", kToken, false},
      {"https origin", "https://127.0.0.1:38524", kToken, false},
      {"origin with a path", kOrigin + "/", kToken, false},
      {"opaque origin", "null", kToken, false},
      {"no origin", std::nullopt, kToken, false},
      {"token differing in its last character", kOrigin, lastCharDiffers, false},
      {"token one character short", kOrigin, kToken.substr(0, kToken.size() - 1), false},
      {"token one character long", kOrigin, kToken + "A", false},
      {"empty token", kOrigin, std::string(), false},
      {"no token", kOrigin, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req = request(http::verb::post, "/api/down", "127.0.0.1:38524");
    if (c.origin) req.insert("Origin", *c.origin);
    if (c.token) req.insert("X-Tavrin-CSRF", *c.token);
    // The check is tested alone and again through Serve, where only an allowed request reaches the
    // daemon.
    EXPECT_EQ(desktopMutationAllowed(req, kOrigin, kToken), c.allowed);

    ScriptedDaemon daemon;
    daemon.reply = std::string(R"({"status":"disconnected"})");
    const Response res = handlerFor(kOrigin, daemon.api()).Serve(req);
    if (c.allowed) {
      EXPECT_EQ(res.result(), http::status::ok);
      // The disconnect is posted to the daemon with an empty JSON object as its body.
      EXPECT_EQ(daemon.calls, std::vector<std::string>{"POST /down {}"});
    } else {
      EXPECT_EQ(res.result(), http::status::forbidden);
      EXPECT_EQ(res.body(), "{\"error\":\"forbidden\",\"ok\":false}\n");
      EXPECT_EQ(header(res, "Content-Type"), "application/json");
      EXPECT_EQ(header(res, "Cache-Control"), "no-store");
      EXPECT_TRUE(daemon.calls.empty());
    }
  }
}

// A later valid header does not rescue a bad first one: the null Origin, or the token x, decides.
TEST(DesktopHandler, OnlyTheFirstOriginAndTokenHeadersCount) {
  Request req = request(http::verb::post, "/api/down", "127.0.0.1:38524",
                        {{"Origin", "null"}, {"Origin", kOrigin}, {"X-Tavrin-CSRF", kToken}});
  EXPECT_FALSE(desktopMutationAllowed(req, kOrigin, kToken));
  req = request(http::verb::post, "/api/down", "127.0.0.1:38524",
                {{"Origin", kOrigin}, {"X-Tavrin-CSRF", "x"}, {"X-Tavrin-CSRF", kToken}});
  EXPECT_FALSE(desktopMutationAllowed(req, kOrigin, kToken));
}

// The page is served for any method. It ignores the query, needs no CSRF headers and never calls
// the daemon. Token and nonce each appear exactly once, in the meta tag and the script tag, and no
// placeholder prefix survives.
TEST(DesktopHandler, PageCarriesTheRunSecretsAndSixHeadersForAnyMethod) {
  ScriptedDaemon daemon;
  const DesktopHandler h = handlerFor(kOrigin, daemon.api());
  for (http::verb method : {http::verb::get, http::verb::post, http::verb::delete_}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    const Response res = h.Serve(request(method, "/?refresh=1", "127.0.0.1:38524"));
    ASSERT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    EXPECT_EQ(header(res, "Content-Security-Policy"),
              "default-src 'none'; connect-src 'self'; script-src 'nonce-" + kNonce +
                  "'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
                  "object-src 'none'");
    EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(res, "X-Frame-Options"), "DENY");
    EXPECT_EQ(occurrences(res.body(), kToken), 1u);
    EXPECT_EQ(occurrences(res.body(), kNonce), 1u);
    EXPECT_THAT(res.body(), HasSubstr("<meta name=\"tavrin-csrf-token\" content=\"" + kToken + "\">"));
    EXPECT_THAT(res.body(), HasSubstr("<script nonce=\"" + kNonce + "\">"));
    EXPECT_EQ(occurrences(res.body(), "{{TAVRIN_"), 0u);
  }
  EXPECT_TRUE(daemon.calls.empty());
}

// FillPanelPage takes the template, then the token, then the nonce, and replaces only the first
// occurrence of each placeholder. Inserted text is not scanned again. With the token set to the
// nonce placeholder, the nonce placeholder becomes N and the token placeholder becomes that
// literal text, which stays.
TEST(DesktopPage, EachPlaceholderIsReplacedOnce) {
  // The page in the tree has each placeholder once and one script, the one with the nonce.
  const std::string page(PanelTemplate());
  EXPECT_EQ(occurrences(page, std::string(kTokenPlaceholder)), 1u);
  EXPECT_EQ(occurrences(page, std::string(kNoncePlaceholder)), 1u);
  EXPECT_EQ(occurrences(page, "<script"), 1u);
  // A second occurrence stays as it is.
  EXPECT_EQ(FillPanelPage("a {{TAVRIN_CSRF_TOKEN}} b {{TAVRIN_SCRIPT_NONCE}} c {{TAVRIN_CSRF_TOKEN}} "
                          "{{TAVRIN_SCRIPT_NONCE}}",
                          "T", "N"),
            "a T b N c {{TAVRIN_CSRF_TOKEN}} {{TAVRIN_SCRIPT_NONCE}}");
  // Neither value is expanded when it looks like the other placeholder.
  EXPECT_EQ(FillPanelPage("{{TAVRIN_SCRIPT_NONCE}}{{TAVRIN_CSRF_TOKEN}}", "{{TAVRIN_SCRIPT_NONCE}}", "N"),
            "N{{TAVRIN_SCRIPT_NONCE}}");
}

// Paths match exactly, with no trailing slash or upper case, and the query is dropped before
// matching. Unknown paths give a plain 404. Known paths under the wrong method, HEAD included,
// give 405 with an empty body. The four reads relay to the daemon path without the /api prefix.
// /api/info is answered locally for POST as well, reporting the socket path and version.
TEST(DesktopHandler, RoutesAndMethods) {
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string body;  // exact, or empty for "not checked"
    std::vector<std::string> daemonCalls;
  };
  const std::string relayed = "{\"raw\": true}";
  const Case cases[] = {
      {http::verb::get, "/index.html", http::status::not_found, "404 page not found\n", {}},
      {http::verb::get, "/api/status/", http::status::not_found, "404 page not found\n", {}},
      {http::verb::get, "/API/status", http::status::not_found, "404 page not found\n", {}},
      {http::verb::post, "/api/peers", http::status::method_not_allowed, "", {}},
      {http::verb::post, "/api/status", http::status::method_not_allowed, "", {}},
      {http::verb::head, "/api/routes", http::status::method_not_allowed, "", {}},
      {http::verb::delete_, "/api/wg", http::status::method_not_allowed, "", {}},
      {http::verb::get, "/api/down", http::status::method_not_allowed, "", {}},
      {http::verb::get, "/api/status?x=1", http::status::ok, relayed, {"GET /status"}},
      {http::verb::get, "/api/peers", http::status::ok, relayed, {"GET /peers"}},
      {http::verb::get, "/api/routes", http::status::ok, relayed, {"GET /routes"}},
      {http::verb::get, "/api/wg", http::status::ok, relayed, {"GET /wg"}},
      {http::verb::post, "/api/info", http::status::ok,
       "{\"socket\":\"/run/tavrin/test.sock\",\"version\":\"" TAVRIN_VERSION "\"}\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    ScriptedDaemon daemon;
    daemon.reply = relayed;
    const Response res = handlerFor(kOrigin, daemon.api()).Serve(request(c.method, c.target, "127.0.0.1:38524"));
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(daemon.calls, c.daemonCalls);
    // Every 200 here, relayed or local, is JSON and marked not to be cached.
    if (c.status == http::status::ok) {
      EXPECT_EQ(header(res, "Content-Type"), "application/json");
      EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    }
  }
}

// Whatever status the daemon gave, its body reaches the page as it was.
TEST(DesktopHandler, DaemonRepliesAreRelayedByteForByte) {
  ScriptedDaemon daemon;
  daemon.reply = std::string("{\"error\":\"WireGuard engine unavailable\"}\n");
  const Response wg = handlerFor(kOrigin, daemon.api()).Serve(request(http::verb::get, "/api/wg", "127.0.0.1:38524"));
  EXPECT_EQ(wg.result(), http::status::ok);
  EXPECT_EQ(wg.body(), "{\"error\":\"WireGuard engine unavailable\"}\n");

  daemon.reply = std::string("{\"status\":\"disconnected\"}\n");
  // A fresh handler shares the same ScriptedDaemon, whose reply was changed in between.
  const Response down = handlerFor(kOrigin, daemon.api())
                            .Serve(request(http::verb::post, "/api/down", "127.0.0.1:38524",
                                           {{"Origin", kOrigin}, {"X-Tavrin-CSRF", kToken}}));
  EXPECT_EQ(down.result(), http::status::ok);
  EXPECT_EQ(down.body(), "{\"status\":\"disconnected\"}\n");
  EXPECT_EQ(header(down, "Content-Type"), "application/json");
  // Unlike the reads, the relayed disconnect reply carries no Cache-Control header.
  EXPECT_EQ(header(down, "Cache-Control"), "(absent)");
}

// The panel relays through the command line's own client; with no daemon behind the socket
// every read still answers 200 with the fallback, and the disconnect 502.
TEST(DesktopHandler, FallbacksWhenTheDaemonIsNotRunning) {
  // A socket path in the temporary directory, named with the process id, where no daemon listens.
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("tavrin-desktop-missing-" + std::to_string(::getpid()) + ".sock"))
          .string();
  // Overwrites the socket-path variable the command line client reads, so the real client
  // functions below fail to connect. It is unset again at the end.
  ASSERT_EQ(::setenv("TAVRIN_SOCKET_PATH", missing.c_str(), 1), 0);
  const DesktopHandler h = handlerFor(kOrigin, {cli::apiGet, cli::apiPost, cli::socketPath});
  struct Case {
    std::string path;
    std::string data;
  };
  const Case cases[] = {
      {"/api/status", R"({"connected":false,"daemon":false})"},
      {"/api/peers", "[]"},
      {"/api/routes", "[]"},
      {"/api/wg", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response res = h.Serve(request(http::verb::get, c.path, "127.0.0.1:38524"));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    // Each read falls back to a route-specific default data value, with daemon false and an error
    // naming the socket path.
    EXPECT_THAT(res.body(), StartsWith(R"({"daemon":false,"data":)" + c.data +
                                       R"(,"error":"cannot connect to tavrin daemon (is it running?): )"));
    EXPECT_THAT(res.body(), HasSubstr(missing));
  }
  const Response down = h.Serve(request(http::verb::post, "/api/down", "127.0.0.1:38524",
                                        {{"Origin", kOrigin}, {"X-Tavrin-CSRF", kToken}}));
  // The disconnect has no fallback and reports the failure as 502 with ok false.
  EXPECT_EQ(down.result(), http::status::bad_gateway);
  EXPECT_THAT(down.body(), StartsWith(R"({"error":"cannot connect to tavrin daemon: )"));
  EXPECT_THAT(down.body(), HasSubstr(R"(,"ok":false})"));
  const Response info = h.Serve(request(http::verb::get, "/api/info", "127.0.0.1:38524"));
  // The info reply embeds the socket path as a JSON-quoted string.
  EXPECT_THAT(info.body(), HasSubstr(json::QuoteString(missing)));
  ::unsetenv("TAVRIN_SOCKET_PATH");
}

// Empty token or nonce, an opaque null origin and port 0 each stop construction with the exact
// message shown.
TEST(DesktopHandler, ConstructionRefusesWhatCannotBeChecked) {
  struct Case {
    std::string origin, token, nonce, error;
  };
  const Case cases[] = {
      {kOrigin, "", kNonce, "desktop security tokens must not be empty"},
      {kOrigin, kToken, "", "desktop security tokens must not be empty"},
      {"null", kToken, kNonce, "invalid desktop origin \"null\": must be an absolute HTTP(S) origin"},
      {"http://127.0.0.1:0", kToken, kNonce, "invalid desktop origin \"http://127.0.0.1:0\": invalid HTTP port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto h = newDesktopHandlerWithSecrets(c.origin, c.token, c.nonce, ScriptedDaemon().api());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
  }
}

// Random secrets are 43 characters from the URL-safe base64 alphabet with no padding, and two
// draws differ.
TEST(DesktopHandler, EveryRunHasItsOwnTokenAndNonce) {
  auto a = newDesktopRandomToken(), b = newDesktopRandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*a, *b);

  ScriptedDaemon daemon;
  auto h = newDesktopHandler(kOrigin, daemon.api());
  ASSERT_TRUE(h);
  const Response page = h->Serve(request(http::verb::get, "/", "127.0.0.1:38524"));
  const std::string csp = header(page, "Content-Security-Policy");
  // Seven is the length of 'nonce-, so at points at the first nonce character. The nonce runs to
  // the next single quote.
  const size_t at = csp.find("'nonce-") + 7;
  const std::string nonce = csp.substr(at, csp.find('\'', at) - at);
  const std::string meta = "<meta name=\"tavrin-csrf-token\" content=\"";
  // The token is read back from the meta tag's content attribute, up to the closing double quote.
  const size_t tokenAt = page.body().find(meta) + meta.size();
  const std::string token = page.body().substr(tokenAt, page.body().find('"', tokenAt) - tokenAt);
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(nonce, token);
  EXPECT_THAT(page.body(), HasSubstr("<script nonce=\"" + nonce + "\">"));
  // The token it put in the page is the one it accepts.
  const Response down = h->Serve(request(http::verb::post, "/api/down", "127.0.0.1:38524",
                                         {{"Origin", kOrigin}, {"X-Tavrin-CSRF", token}}));
  EXPECT_EQ(down.result(), http::status::ok);
}

}  // namespace
}  // namespace tavrin::desktop
