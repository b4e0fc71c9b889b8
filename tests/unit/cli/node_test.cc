// `tavrin node` against a real HTTP(S) server on loopback that records what it was asked.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "cli/admin_request.h"
#include "cli/commands.h"
#include "cli/node_view.h"
#include "tlsid/certgen.h"
#include "tlsid/pin.h"

namespace tavrin::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the server recorded of one request, in arrival order; empty strings stand for absent
// headers or body.
struct Seen {
  std::string method, target, authorization, contentType, body;
};

// The handler's answer; the status defaults to 200.
struct Reply {
  int status = 200;
  std::string body;
};

// Answers every request from a handler of method and target; over TLS with a self-made
// certificate unless plain.
class AdminServer {
 public:
  // The acceptor binds port 0 so the system picks a free port; url() reads it back.
  AdminServer(bool plain, std::function<Reply(const Seen&)> handler)
      : plain_(plain), handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto now = std::chrono::system_clock::now();
    // A fresh certificate valid from an hour ago to a day ahead, for both "localhost" and the
    // loopback address.
    auto id = tlsid::IssueCertificate({{"localhost", "127.0.0.1"}, now - 1h, now + 24h}).value();
    tls_.use_certificate_chain(asio::buffer(id.cert_pem));
    tls_.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    // The pin of this certificate, which tests pass as --tls-pin so the client can verify the
    // server.
    pin_ = tlsid::PinFromPEM(id.cert_pem).value().String();
    // The first accept is queued before the thread runs io_, so the server is reachable as soon as
    // the constructor returns.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ ends run() on the server thread; join waits so no handler outlives the object.
  ~AdminServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return Format("%s://127.0.0.1:%d", plain_ ? "http" : "https", static_cast<int>(acceptor_.local_endpoint().port()));
  }
  const std::string& pin() const { return pin_; }
  // Returns a copy under the lock because requests are recorded on the server thread.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection fully, synchronously, on the io thread, then queues the next accept; an
  // accept error stops the loop, which is what happens when io_ is stopped.
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (plain_) {
        Serve(socket);
      } else {
        // The TLS handshake runs before any HTTP is read; if it fails the connection is dropped
        // without recording anything.
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) Serve(stream);
      }
      Accept();
    });
  }
  template <typename Stream>
  void Serve(Stream& stream) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    // The request is recorded before the handler runs, so even refused requests (such as a 401)
    // are counted.
    Seen s{std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::authorization]),
           std::string(req[http::field::content_type]), req.body()};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    Reply r = handler_(s);
    // 11 is HTTP/1.1; prepare_payload then sets Content-Length from the body.
    http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
    res.body() = r.body;
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  bool plain_;
  std::function<Reply(const Seen&)> handler_;
  // io_ must be declared before acceptor_ and tls_ before any stream uses it, since members are
  // built in declaration order and the acceptor is built from io_.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::string pin_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs cmdNode with both output streams captured and returns its exit status with what it wrote to
// each.
Outcome node(const Args& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = cmdNode(args);
  // Flush first, so C stdio output is not left buffered when the capture ends.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

// The environment variables the administration flags read, cleared around each test.
class NodeCommand : public testing::Test {
 protected:
  // Cleared before and after so a value set by one test or by the host environment cannot leak
  // into another.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : {"TAVRIN_API", "TAVRIN_ADMIN_KEY", "TAVRIN_MESH", "TAVRIN_TLS_PIN"}) unsetenv(v);
  }
};

// Two nodes: n1 advertises three routes with one approved, and n2 has a hostname that looks like
// an IP and a null route list.
const char kTwoNodes[] =
    R"([{"ID":"n1","Hostname":"laptop","IPAddress":"100.64.0.7","Approved":true,)"
    R"("AdvertisedRoutes":["10.0.0.0/24","10.1.0.0/24","10.2.0.0/24"],"ApprovedRoutes":["10.0.0.0/24"]},)"
    R"({"ID":"n2","Hostname":"100.64.0.9","IPAddress":"100.64.0.8","Approved":false,"AdvertisedRoutes":null}])";

// GET answers the node list, DELETE a removal body with a leading space and trailing newline, and
// any other method (the route POSTs) the updated route sets plus an extra key "x".
Reply Mesh(const Seen& s) {
  if (s.method == "GET") return {200, kTwoNodes};
  if (s.method == "DELETE") return {200, " {\"removed\":true}\n"};
  return {200, R"({"advertised_routes":["10.0.0.0/24","10.1.0.0/24"],"approved_routes":["10.1.0.0/24"],"x":1})"};
}

// The verb may be a leading word or a flag given in any position, with one or two dashes and "="
// or a separate value; extra positionals are ignored and --json is accepted. A word and a flag
// agreeing is allowed; disagreeing, both flags, or a verb without routes fails.
TEST(NodeRoutesArgs, Grammar) {
  struct Case {
    Args args;
    std::string target, verb, routes, error;  // error: the failure's message
  };
  const std::string usage =
      "usage: tavrin node routes [approve|reject] <ip|hostname|id> [cidr,...]\n"
      "       tavrin node routes <ip|hostname|id> --approve <cidr,...> | --reject <cidr,...>";
  const Case cases[] = {
      {{"laptop"}, "laptop", "", "", ""},
      {{"laptop", "extra"}, "laptop", "", "", ""},
      {{"approve", "laptop", "10.0.0.0/24,10.1.0.0/24"}, "laptop", "approve", "10.0.0.0/24,10.1.0.0/24", ""},
      {{"laptop", "--approve", "10.0.0.0/24,10.1.0.0/24"}, "laptop", "approve", "10.0.0.0/24,10.1.0.0/24", ""},
      {{"--approve=10.0.0.0/24", "laptop"}, "laptop", "approve", "10.0.0.0/24", ""},
      {{"reject", "laptop", "10.0.0.0/24"}, "laptop", "reject", "10.0.0.0/24", ""},
      {{"laptop", "-reject", "10.0.0.0/24", "--json"}, "laptop", "reject", "10.0.0.0/24", ""},
      {{"approve", "laptop", "--approve", "10.0.0.0/24"}, "laptop", "approve", "10.0.0.0/24", ""},
      {{"approve"}, "", "", "", usage},
      {{}, "", "", "", usage},
      {{"approve", "laptop"}, "", "", "", "give the routes to approve, comma-separated"},
      {{"reject", "laptop", "--approve", "10.0.0.0/24"}, "", "", "", "reject and --approve contradict each other"},
      {{"laptop", "--approve", "a", "--reject", "b"}, "", "", "", "give --approve or --reject, not both"},
      {{"laptop", "--bogus"}, "", "", "", "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    nodeRoutesFlags f;
    std::ostringstream out;
    auto a = parseNodeRoutesArgs(c.args, f, out);
    // A case with an error must fail with exactly that message; the parser's output stream is not
    // checked.
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->verb, c.verb);
    EXPECT_EQ(a->routes, c.routes);
  }
}

TEST(AdminRequest, EscapingAndTrustAddress) {
  // pathEscape keeps sub-delimiters such as "+", ":", "@", "=", "$", "&" but escapes "?", ";",
  // ",", "#", "%" and the space and "/" that would break a path segment.
  EXPECT_EQ(pathEscape("lap top/x"), "lap%20top%2Fx");
  EXPECT_EQ(pathEscape("a+b:c@d=e$&?;,#%"), "a+b:c@d=e$&%3F%3B%2C%23%25");
  // queryEscape turns a space into "+" and escapes "+", "&", "=", "/" and each UTF-8 byte, so "é"
  // becomes %C3%A9.
  EXPECT_EQ(queryEscape("team a"), "team+a");
  EXPECT_EQ(queryEscape("a+b&c=d/é"), "a%2Bb%26c%3Dd%2F%C3%A9");

  adminFlags f;
  EXPECT_EQ(f.meshQuery(), "");
  // meshQuery trims whitespace: an all-blank mesh adds no query, and " team a " becomes "team+a".
  f.mesh = "  \t";
  EXPECT_EQ(f.meshQuery(), "");
  f.mesh = " team a ";
  EXPECT_EQ(f.meshQuery(), "?mesh=team+a");
  EXPECT_EQ(nodeRoutesPath(f, "n/1", "approve"), "/api/v1/nodes/n%2F1/routes/approve?mesh=team+a");

  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://ctl.example", "ctl.example:443"},
      {"https://ctl.example:8080/admin", "ctl.example:8080"},
      {"https://[fd00::1]", "[fd00::1]:443"},
      {"https://[fd00::1]:8080", "[fd00::1]:8080"},
      {"http://10.0.0.1", "10.0.0.1:443"},
  };
  // The trust address drops any path, keeps IPv6 brackets, and falls back to port 443 even for an
  // http URL.
  for (const auto& c : cases) EXPECT_EQ(adminTrustAddress(client::ParseURL(c.url).value()), c.want) << c.url;
}

TEST(NodeView, SummaryAndIPs) {
  // routesSummary lists approved routes in their own order, then "+N pending" for advertised
  // routes not approved: {a,b,c} with {a} gives "a +2 pending". No or empty advertised routes give
  // "-"; no approved list gives "(none approved)".
  struct Summary {
    routeList advertised, approved;
    std::string want;
  } summaries[] = {
      {std::nullopt, std::nullopt, "-"},
      {std::vector<std::string>{}, std::vector<std::string>{"10.0.0.0/24"}, "-"},
      {std::vector<std::string>{"a", "b", "c"}, std::vector<std::string>{"a"}, "a +2 pending"},
      {std::vector<std::string>{"a", "b"}, std::nullopt, "(none approved) +2 pending"},
      {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}, "b,a"},
      {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "z"}, "a,z"},
  };
  for (const auto& c : summaries) {
    nodeRow n{.AdvertisedRoutes = c.advertised, .ApprovedRoutes = c.approved};
    EXPECT_EQ(routesSummary(n), c.want);
  }

  struct IP {
    std::string text;
    bool want;
  } ips[] = {{"100.64.0.7", true}, {"fd7a::1", true},  {"::ffff:1.2.3.4", true}, {"fe80::1%eth0", false},
             {"laptop", false},    {"100.64.0", false}, {"n1", false},           {"", false}};
  for (const auto& c : ips) EXPECT_EQ(looksLikeIP(c.text), c.want) << c.text;
}

TEST(NodeView, OutputForms) {
  // With no rows the header alone is printed, each column still the header width plus two.
  EXPECT_EQ(formatNodeList({}), "IP  HOSTNAME  APPROVED  ID  ROUTES\n");
  auto nodes = decodeNodes(kTwoNodes).value();
  EXPECT_EQ(formatNodeList(nodes),
            "IP          HOSTNAME    APPROVED  ID  ROUTES\n"
            "100.64.0.7  laptop      true      n1  10.0.0.0/24 +2 pending\n"
            "100.64.0.8  100.64.0.9  false     n2  -\n");
  // One row per advertised route, marked approved or pending approval.
  EXPECT_EQ(formatNodeRoutes(false, nodes[0]),
            "ROUTE        STATE\n"
            "10.0.0.0/24  approved\n"
            "10.1.0.0/24  pending approval\n"
            "10.2.0.0/24  pending approval\n");
  // Without routes the text form names the node by hostname and IP.
  EXPECT_EQ(formatNodeRoutes(false, nodes[1]), "100.64.0.9 (100.64.0.8) advertises no routes.\n");
  // JSON keys are sorted, and an absent route list stays null while an empty one stays [].
  EXPECT_EQ(formatNodeRoutes(true, nodes[1]),
            R"({"advertised_routes":null,"approved_routes":null,"hostname":"100.64.0.9","id":"n2","ip":"100.64.0.8"})"
            "\n");
  EXPECT_EQ(formatNodeRoutes(true, nodeRow{.ID = "n3", .AdvertisedRoutes = std::vector<std::string>{}}),
            R"({"advertised_routes":[],"approved_routes":null,"hostname":"","id":"n3","ip":""})"
            "\n");

  for (const char* bad : {"{}", "[1]", R"([{"Approved":"yes"}])", R"([{"AdvertisedRoutes":[1]}])", "nope"}) {
    EXPECT_FALSE(decodeNodes(bad)) << bad;
  }
}

TEST_F(NodeCommand, FailureTable) {
  // Requests without "Bearer right" get a 401; two mesh names trigger a mistyped list and a 404
  // with an escaped quote in the error.
  AdminServer tls(false, [](const Seen& s) -> Reply {
    if (s.authorization != "Bearer right") return {401, "{\"error\":\"bad key\"}\n"};
    if (s.target == "/api/v1/nodes?mesh=broken") return {200, "[{\"ID\":7}]"};
    if (s.target == "/api/v1/nodes?mesh=gone") return {404, " {\"error\":\"no mesh \\\"gone\\\"\"}\n"};
    return Mesh(s);
  });
  const std::string api = "--api=" + tls.url(), pin = "--tls-pin=" + tls.pin();
  // A well-formed pin that matches no certificate, so the TLS check fails after connecting.
  const std::string otherPin = "sha256:" + std::string(64, 'a');
  struct Case {
    Args args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{}, 1, "Usage: tavrin node <ls|rm> [flags]\n"},
      {{"lst"}, 1, "Unknown node subcommand: lst\n"},
      {{"ls", api, pin}, 1, "Error: admin key is required (pass --admin-key or set TAVRIN_ADMIN_KEY)\n"},
      {{"ls", "--api=localhost:8080", "--admin-key=right", pin}, 1, "Error: invalid API URL \"localhost:8080\"\n"},
      {{"ls", "--api= https:// ", "--admin-key=right", pin}, 1, "Error: invalid API URL \" https:// \"\n"},
      {{"ls", api, "--admin-key=right"}, 1, "Error: tlsid: no way to verify the server's identity: pass --tls-pin"},
      {{"rm", api, "--admin-key=right", "n1"}, 1, "Error: tlsid: no way to verify the server's identity: pass --tls-pin"},
      {{"routes", "n1", api, "--admin-key=right"}, 1, "Error: tlsid: no way to verify the server's identity"},
      {{"ls", api, "--admin-key=right", pin, "--tls-system"}, 1, "Error: tlsid: conflicting trust sources"},
      {{"ls", api, "--admin-key=right", "--tls-pin=sha256:12"}, 1, "Error: tlsid: malformed pin"},
      {{"ls", api, "--admin-key=right", "--tls-pin=" + otherPin}, 1, "Error: GET " + tls.url() + "/api/v1/nodes: tlsid: server key does not match the pin: server presented sha256:"},
      {{"ls", api, "--admin-key=wrong", pin}, 1, "Error: server returned 401: {\"error\":\"bad key\"}\n"},
      {{"ls", api, "--admin-key=right", pin, "--mesh=gone"}, 1, "Error: server returned 404: {\"error\":\"no mesh \\\"gone\\\"\"}\n"},
      {{"ls", api, "--admin-key=right", pin, "--mesh=broken"}, 1, "Error: could not parse node list: key \"ID\""},
      {{"ls", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"rm", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"routes", "--bogus"}, 1, "flag provided but not defined: -bogus\n"},
      {{"rm", api, "--admin-key=right", pin}, 1, "Error: give the node IP or ID to remove\n"},
      {{"rm", api, "--admin-key=right", pin, " "}, 1, "Error: give the node IP or ID to remove\n"},
      {{"rm", api, "--admin-key=right", pin, "100.64.0.99"}, 1, "Error: no node has IP 100.64.0.99\n"},
      {{"routes", api, "--admin-key=right", pin, "desktop"}, 1, "Error: no node matches \"desktop\"\n"},
      {{"routes", api, "--admin-key=right", pin, "100.64.0.9"}, 1, "Error: no node matches \"100.64.0.9\"\n"},
      {{"routes", "approve", "laptop"}, 1, "give the routes to approve, comma-separated\n"},
      {{"routes", "reject", "laptop", "--approve=x"}, 1, "reject and --approve contradict each other\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The count before each case lets the check below see whether that case sent anything.
    size_t before = tls.seen().size();
    Outcome r = node(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    // A missing admin key or trust source must fail before any request reaches the server.
    if (c.err.find("admin key is required") != std::string::npos || c.err.find("tlsid: no way") != std::string::npos) {
      EXPECT_EQ(tls.seen().size(), before) << "a request went out";
    }
  }
}

TEST_F(NodeCommand, RequestsAndOutputsOverPinnedTLS) {
  AdminServer tls(false, Mesh);
  // Surrounding spaces and a trailing slash in the API URL, and spaces and a newline around the
  // key, are accepted.
  setenv("TAVRIN_API", (" " + tls.url() + "/ ").c_str(), 1);
  setenv("TAVRIN_ADMIN_KEY", " right \n", 1);
  setenv("TAVRIN_MESH", "team a", 1);
  // A pin list whose first entry matches nothing: any listed pin matching the server is enough.
  setenv("TAVRIN_TLS_PIN", ("sha256:" + std::string(64, 'b') + "," + tls.pin()).c_str(), 1);

  Outcome ls = node({"list"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out,
            "IP          HOSTNAME    APPROVED  ID  ROUTES\n"
            "100.64.0.7  laptop      true      n1  10.0.0.0/24 +2 pending\n"
            "100.64.0.8  100.64.0.9  false     n2  -\n");

  Outcome byIP = node({"rm", "100.64.0.7"});
  EXPECT_EQ(byIP.out, "Removed node n1\n");
  // "delete" works like rm; with --json the server's body is printed without its surrounding
  // whitespace.
  Outcome byName = node({"delete", "--json", "lap top/x"});
  EXPECT_EQ(byName.out, "{\"removed\":true}\n");

  Outcome listing = node({"routes", "100.64.0.7"});
  EXPECT_EQ(listing.out,
            "ROUTE        STATE\n10.0.0.0/24  approved\n10.1.0.0/24  pending approval\n10.2.0.0/24  pending approval\n");
  Outcome byFlag = node({"routes", "laptop", "--approve", "10.0.0.0/24,10.1.0.0/24"});
  EXPECT_EQ(byFlag.status, 0) << byFlag.err;
  EXPECT_EQ(byFlag.out, "ROUTE        STATE\n10.0.0.0/24  pending approval\n10.1.0.0/24  approved\n");
  Outcome byWord = node({"routes", "approve", "laptop", "10.0.0.0/24,10.1.0.0/24"});
  EXPECT_EQ(byWord.out, byFlag.out);
  // Route entries are sent as given, blanks and leading space included; the JSON output is the
  // POST reply verbatim, extra key "x" and all.
  Outcome rejectJSON = node({"routes", "reject", "n2", "--json", " 10.0.0.0/24,,"});
  EXPECT_EQ(rejectJSON.out,
            R"({"advertised_routes":["10.0.0.0/24","10.1.0.0/24"],"approved_routes":["10.1.0.0/24"],"x":1})"
            "\n");

  const std::string list = "/api/v1/nodes?mesh=team+a";
  const std::string approve = "/api/v1/nodes/n1/routes/approve?mesh=team+a";
  const std::string routes = R"({"routes":["10.0.0.0/24","10.1.0.0/24"]})";
  // Removing by IP, listing routes and changing routes each first GET the list to find the node;
  // removing by a non-IP name sends the escaped name straight to DELETE.
  struct Want {
    std::string method, target, body;
  } want[] = {
      {"GET", list, ""},
      {"GET", list, ""},
      {"DELETE", "/api/v1/nodes/n1?mesh=team+a", ""},
      {"DELETE", "/api/v1/nodes/lap%20top%2Fx?mesh=team+a", ""},
      {"GET", list, ""},
      {"GET", list, ""},
      {"POST", approve, routes},
      {"GET", list, ""},
      {"POST", approve, routes},
      {"GET", list, ""},
      {"POST", "/api/v1/nodes/n2/routes/reject?mesh=team+a", R"({"routes":[" 10.0.0.0/24","",""]})"},
  };
  auto seen = tls.seen();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].body, want[i].body);
    EXPECT_EQ(seen[i].authorization, "Bearer right");
    // Content-Type is only set on requests that carry a body.
    EXPECT_EQ(seen[i].contentType, want[i].body.empty() ? "" : "application/json");
  }
}

TEST_F(NodeCommand, PlainHTTPAndAnUnreachableServer) {
  AdminServer plain(true, Mesh);
  // No trust option is needed where there is no TLS.
  Outcome r = node({"ls", "--api", plain.url(), "--admin-key", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(plain.seen().size(), 1u);

  // A TLS client against the plain server: the handshake fails, nothing is sent in the clear.
  std::string tlsURL = "https" + plain.url().substr(4);
  // TLS against a plain server fails in the handshake, so the count of recorded requests stays at
  // one.
  Outcome mismatch = node({"ls", "--api", tlsURL, "--admin-key", "k", "--tls-pin", "sha256:" + std::string(64, 'c')});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_TRUE(mismatch.err.starts_with("Error: GET " + tlsURL + "/api/v1/nodes: ")) << mismatch.err;
  EXPECT_EQ(plain.seen().size(), 1u);

  asio::io_context io;
  // Binding and then closing gives a loopback port that is known to refuse connections.
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string gone = Format("http://127.0.0.1:%d", static_cast<int>(closed.local_endpoint().port()));
  closed.close();
  Outcome refused = node({"rm", "--api", gone, "--admin-key", "k", "n1"});
  EXPECT_EQ(refused.status, 1);
  // Connection errors are reported as "Error: METHOD URL: reason".
  EXPECT_EQ(refused.err, "Error: DELETE " + gone + "/api/v1/nodes/n1: Connection refused\n");
}

}  // namespace
}  // namespace tavrin::cli
