/*
 * Integration tests that run tavrin-devcontrol or tavrin-server as a child process and drive it
 * over gRPC, the admin HTTP interface, STUN over UDP and the relay. DevControl starts each child
 * and learns its addresses from the lines it prints on stdout, in a fixed order. DevControlTest
 * gives every test a data directory named after the test and the process id, and it fails a test
 * whose server log shows a sanitizer report. DatabaseTest runs the kill-during-a-burst test over
 * SQLite and over a shared PostgreSQL cluster. Other tests call devcontrol::Store, AdminServer and
 * HandleAdminAPI in process, without a child.
 */
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/process/v2.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/status.h"
#include "control/client.h"
#include "control/grpc_log.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "magicsock/peer_table.h"
#include "magicsock/stun.h"
#include "admin_http.h"
#include "relay/client.h"
#include "relay/token.h"
#include "relay_token.h"
#include "support/http_edges.h"
#include "support/silent_connections.h"
#include "support/postgres_cluster.h"
#include "tlsid/trust.h"

namespace tavrin {
namespace {

namespace bp = boost::process::v2;
namespace fs = std::filesystem;
namespace v1 = control::v1;
using namespace std::chrono_literals;

// A path that cannot be opened yields an empty string rather than an error. Admin relies on this,
// so a missing token file sends a bearer with nothing after it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One running tavrin-devcontrol, or tavrin-server (binary) without the admin interface.
class DevControl {
 public:
  // The server's log goes to LogPath(data), outside the data directory.
  DevControl(const fs::path& data, std::vector<std::string> extra, const char* binary = DEVCONTROL_BIN)
      : data_(data), out_(io_), child_(io_) {
    // A STUN port of its own: several control planes may run on this loopback at once.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0",
                                     "--data", data.string(), "--authkey", "key-1"};
    // The extra flags come after the defaults, and the constructor's flag checks below see both.
    args.insert(args.end(), extra.begin(), extra.end());
    // The log is opened for appending, so servers started one after another on the same data path
    // add to one file. The FILE is closed when the constructor returns, and the child keeps its
    // own descriptor.
    std::unique_ptr<FILE, decltype(&std::fclose)> log(std::fopen(LogPath(data).c_str(), "a"), std::fclose);
    // stdin is left alone, stdout feeds the pipe that Line reads, and stderr goes to the log.
    child_ = bp::process(io_, binary, args, bp::process_stdio{{}, out_, log.get()});
    // The first line is taken as the pin without a prefix check. The lines after it must come in
    // this order: grpc, admin (devcontrol only), stun, api (with --admin-key), relay (with
    // --relay-listen). Each read blocks until a line arrives or the pipe ends. A line without the
    // expected prefix is used up and leaves its field empty.
    pin_ = Line();
    if (std::string line = Line(); line.starts_with("grpc ")) grpc_ = line.substr(5);
    if (std::string_view(binary) == DEVCONTROL_BIN) {
      if (std::string line = Line(); line.starts_with("admin http://")) admin_ = line.substr(13);
    }
    if (std::string line = Line(); line.starts_with("stun ")) stun_ = line.substr(5);
    // The flag is looked for in args, so a flag passed in extra also makes the constructor wait
    // for the api line.
    if (std::ranges::find(args, "--admin-key") != args.end()) {
      if (std::string line = Line(); line.starts_with("api ")) api_ = line.substr(4);
    }
    if (std::ranges::find(args, "--relay-listen") != args.end()) {
      if (std::string line = Line(); line.starts_with("relay ")) relay_ = line.substr(6);
    }
  }
  // Both calls take an error code, so a child that has already ended through Wait or Stop makes no
  // error here.
  ~DevControl() {
    boost::system::error_code ec;
    if (child_.running(ec)) child_.terminate(ec);
    child_.wait(ec);
  }
  // The exit code of a server that ends by itself.
  int Wait() { return child_.wait(); }
  // SIGKILL, at once; safe while other threads make requests.
  void Kill() {
    // Errors are ignored, so killing a server that has already exited does no harm.
    boost::system::error_code ec;
    child_.terminate(ec);
    child_.wait(ec);
  }
  // SIGTERM, as a service manager stops it.
  int Stop() {
    // The child is asked to exit and then waited for, and its exit code is returned. A clean
    // shutdown gives 0.
    child_.request_exit();
    return child_.wait();
  }

  // The log sits beside the data directory, not inside it. For example, /tmp/devcontrol-X-42 logs
  // to /tmp/devcontrol-X-42.log, so removing the directory keeps the log.
  static fs::path LogPath(const fs::path& data) { return data.string() + ".log"; }

  const std::string& pin() const { return pin_; }
  const std::string& address() const { return grpc_; }
  const std::string& stun() const { return stun_; }
  const std::string& relay() const { return relay_; }
  const std::string& api() const { return api_; }
  // The whole file is read on each call, so it also holds the output of earlier servers that used
  // the same data path.
  std::string Log() const { return ReadAll(LogPath(data_)); }

  // The credentials accept only a server whose key matches the pin the child printed.
  control::ControlServiceClient Client() const {
    auto creds = tlsid::ClientTrust{.Pin = pin_}.Credentials(grpc_);
    EXPECT_TRUE(creds);
    return control::ControlServiceClient(control::Dial(grpc_, *creds));
  }

  // One admin request with the token of the data directory (or the given one); the reply's
  // status and JSON.
  std::pair<int, nlohmann::json> Admin(const std::string& method, const std::string& target, const std::string& body = "",
                                       std::optional<std::string> token = std::nullopt) {
    // The token file is read again on each call unless a token is given. An explicitly empty token
    // still sends "Bearer " followed by nothing. A reply body that is not JSON makes the parse
    // throw.
    auto [status, text] =
        Request(admin_, method, target, "Bearer " + token.value_or(ReadAll(data_ / "admin.token")), body);
    return {status, nlohmann::json::parse(text)};
  }

  // One plain HTTP request to at; the reply's status and body.
  static std::pair<int, std::string> Request(const std::string& at, const std::string& method,
                                             const std::string& target, const std::string& authorization,
                                             const std::string& body = "") {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    // at must be host:port; value() throws otherwise.
    auto hp = netip::SplitHostPort(at).value();
    stream.connect({boost::asio::ip::make_address(hp.first), static_cast<uint16_t>(std::stoi(hp.second))});
    // Version 11 means HTTP/1.1.
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, at);
    // An empty authorization omits the header entirely, which the health and metrics checks rely
    // on.
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = body;
    // Sets Content-Length from the body, even when the body is empty.
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // Exactly one response is read. The stream closes when the function returns.
    http::read(stream, buf, res);
    return {res.result_int(), res.body()};
  }

 private:
  fs::path data_;

  // read_until may pull bytes beyond the newline into buffered_, and those bytes wait there for
  // the next call. n counts the newline, so n - 1 drops it. An error or the end of the pipe gives
  // "".
  std::string Line() {
    boost::system::error_code ec;
    size_t n = boost::asio::read_until(out_, boost::asio::dynamic_buffer(buffered_), '\n', ec);
    if (ec || n == 0) return "";
    std::string line = buffered_.substr(0, n - 1);
    buffered_.erase(0, n);
    return line;
  }

  boost::asio::io_context io_;
  boost::asio::readable_pipe out_;
  bp::process child_;
  // Bytes taken from the pipe but not yet returned as lines.
  std::string buffered_;
  // Each of these stays empty when its line was missing or had another prefix.
  std::string pin_, grpc_, admin_, stun_, relay_, api_;
};

// key is the key that was sent, and token is the session token used as a bearer on later calls.
struct Node {
  std::string key;
  std::string id;
  std::string ip;
  std::string token;
};

// A new key pair on each call. Only the public half is kept, as base64.
std::string NewNodeKey() {
  auto kp = crypto::GenerateKeyPair().value();
  return Base64Encode(kp.PublicKey);
}

// The cancel function from WithTimeout is dropped, so the context ends only at its 15 s deadline.
Context Soon() { return WithTimeout(Context::Background(), 15s).first; }

// auth defaults to the pre-auth key that DevControl passes to every server.
Result<Node> Register(control::ControlServiceClient& client, const std::string& host, const std::string& key,
                      std::vector<std::string> routes = {}, const std::string& auth = "key-1") {
  v1::RegisterNodeRequest req;
  req.set_node_key(key);
  req.set_hostname(host);
  req.set_auth_key(auth);
  for (auto& r : routes) req.add_advertised_routes(r);
  auto reply = client.RegisterNode(Soon(), req);
  if (!reply) return Fail(reply.error());
  // The key is the one sent, not one echoed by the server.
  return Node{key, reply->node().id(), reply->node().ipv4_address(), reply->session_token()};
}

v1::GetNetmapRequest MapRequest(const Node& n) {
  v1::GetNetmapRequest r;
  r.set_node_id(n.id);
  return r;
}

// Reads maps until one satisfies want; the stream must deliver it within 15 s.
template <typename Pred>
Result<v1::NetmapResponse> AwaitMap(control::NetmapStream& stream, Pred want) {
  // Maps that fail want are thrown away. The result is the first map that passes, or the first
  // error. A predicate that never holds reads until the stream fails and returns that error; the
  // 15 s limit comes from the stream's Soon context.
  while (true) {
    auto map = stream.Recv();
    if (!map || want(*map)) return map;
  }
}

// The pointer points into map and is valid only while map lives. nullptr means the peer is absent.
const v1::Node* Peer(const v1::NetmapResponse& map, const std::string& id) {
  for (const auto& p : map.peers()) {
    if (p.id() == id) return &p;
  }
  return nullptr;
}

class DevControlTest : public ::testing::Test {
 protected:
  // The test name and pid keep parallel runs of this binary apart. A directory left by an earlier
  // run is removed first.
  void SetUp() override {
    control::RouteGrpcLog();
    data_ = fs::temp_directory_path() /
            Format("devcontrol-%s-%d", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                   static_cast<int>(bp::current_pid()));
    fs::remove_all(data_);
  }
  // The log is read before anything is removed. The data directory and the log beside it are
  // removed separately, because the log lies outside the directory.
  void TearDown() override {
    // The server is built with the tests' sanitizers, which report into its log and carry on.
    const std::string log = ReadAll(DevControl::LogPath(data_));
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "a sanitizer reported in the server";
    if (HasFailure()) std::cerr << "devcontrol log:\n" << log;
    fs::remove_all(data_);
    fs::remove(DevControl::LogPath(data_));
  }
  fs::path data_;
};

// Registration, re-registration, endpoint updates, admin route approval and policy, each change
// checked on an open map stream, then heartbeats and relay tokens.
TEST_F(DevControlTest, RegistersNodesAndPushesEveryChangeToOpenStreams) {
  DevControl dc(data_, {});
  // 71 is the length of "sha256:" followed by 64 characters, the form the wrong pin is built in
  // further down.
  ASSERT_EQ(dc.pin().size(), 71u) << dc.pin();
  // The printed pin must match the certificate the server wrote into the data directory.
  EXPECT_EQ(dc.pin(), tlsid::PinFromPEM(ReadAll(data_ / "control-tls.crt")).value().String());
  auto client = dc.Client();

  // Refusals a node must tell apart: a bad pre-auth key is retried, a bad key is not.
  EXPECT_EQ(CodeOf(ErrOf(Register(client, "x", NewNodeKey(), {}, "wrong"))), StatusCode::Unauthenticated);
  // A well-formed pre-auth key with a malformed node key gives InvalidArgument, not
  // Unauthenticated.
  EXPECT_EQ(CodeOf(ErrOf(Register(client, "x", "not-a-key", {}))), StatusCode::InvalidArgument);

  std::string a_key = NewNodeKey();
  auto a = Register(client, "alpha", a_key);
  ASSERT_TRUE(a) << a.error().message();
  auto b = Register(client, "beta", NewNodeKey(), {"10.9.0.0/24"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(netip::Prefix::Parse("100.64.0.0/10")->Contains(netip::Addr::Parse(a->ip).value()));
  EXPECT_NE(a->ip, b->ip);
  EXPECT_FALSE(a->token.empty());

  // The same key keeps its address and identity.
  auto again = Register(client, "alpha", a_key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ip, a->ip);
  EXPECT_EQ(again->id, a->id);
  // Each registration issues a new token. The old token is refused right after, so registering
  // again ends the earlier session.
  EXPECT_NE(again->token, a->token);
  EXPECT_EQ(CodeOf(ErrOf(client.GetNetmap(Soon(), MapRequest(*a), control::WithBearer(a->token)))),
            StatusCode::Unauthenticated);
  // From here on the node's calls use the token that is still valid.
  a = again;

  v1::StreamNetmapRequest sreq;
  sreq.set_node_id(a->id);
  auto stream = client.StreamNetmap(Soon(), sreq, control::WithBearer(a->token));
  ASSERT_TRUE(stream);
  // The first map comes as soon as the stream opens, with no change needed.
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->self().ipv4_address(), a->ip);
  const v1::Node* peer_b = Peer(*first, b->id);
  ASSERT_NE(peer_b, nullptr);
  // A peer's allowed IPs start with its own /32. An approved route is added after it, at index 1.
  EXPECT_EQ(peer_b->allowed_ips(0), b->ip + "/32");
  EXPECT_FALSE(first->policy_enforced());

  v1::UpdateEndpointsRequest ep;
  ep.set_node_id(b->id);
  ep.add_endpoints("192.0.2.7:41641");
  ASSERT_TRUE(client.UpdateEndpoints(Soon(), ep, control::WithBearer(b->token)));
  // AwaitMap is used because the stream may deliver maps that do not yet show the update.
  auto with_endpoints = AwaitMap(**stream, [&](const v1::NetmapResponse& m) {
    auto* p = Peer(m, b->id);
    return p && p->endpoints_size() == 1;
  });
  ASSERT_TRUE(with_endpoints) << with_endpoints.error().message();
  EXPECT_EQ(Peer(*with_endpoints, b->id)->endpoints(0), "192.0.2.7:41641");
  // Adding a port-0 endpoint makes the whole list refused, including the endpoint that was
  // accepted before.
  ep.add_endpoints("192.0.2.7:0");
  auto refused = client.UpdateEndpoints(Soon(), ep, control::WithBearer(b->token));
  EXPECT_EQ(CodeOf(ErrOf(refused)), StatusCode::InvalidArgument);
  EXPECT_NE(ErrOf(refused).message().find("endpoint \"192.0.2.7:0\" has port 0"), std::string::npos)
      << ErrOf(refused).message();

  // The admin interface answers only holders of the data directory's token.
  EXPECT_EQ(dc.Admin("POST", "/approve?node=beta", "", "guess").first, 401);
  EXPECT_EQ(dc.Admin("GET", "/nodes", "", "").first, 401);
  // The admin interface names the node by hostname.
  auto [status, reply] = dc.Admin("POST", "/routes?node=beta&routes=10.9.0.0/24");
  EXPECT_EQ(status, 200) << reply.dump();
  auto routed = AwaitMap(**stream, [&](const v1::NetmapResponse& m) {
    auto* p = Peer(m, b->id);
    return p && p->approved_routes_size() == 1;
  });
  ASSERT_TRUE(routed);
  EXPECT_EQ(Peer(*routed, b->id)->allowed_ips(1), "10.9.0.0/24");
  // A route that beta does not advertise is a conflict (409), not a bad request.
  EXPECT_EQ(dc.Admin("POST", "/routes?node=beta&routes=10.8.0.0/24").first, 409);

  std::tie(status, reply) = dc.Admin(
      "POST", "/policy",
      R"({"enforced":true,"rules":[{"src_ips":["100.64.0.0/10"],"dst_ports":[{"net":"100.64.0.1/32","port_start":22,"port_end":22}]}]})");
  EXPECT_EQ(status, 200) << reply.dump();
  // The policy reaches the stream as policy_enforced together with its single rule.
  auto policed = AwaitMap(**stream, [](const v1::NetmapResponse& m) { return m.policy_enforced(); });
  ASSERT_TRUE(policed);
  ASSERT_EQ(policed->filter_rules_size(), 1);
  EXPECT_EQ(policed->filter_rules(0).dst_ports(0).port_end(), 22u);

  // Heartbeats bring relay access and a relay token the relay can check.
  v1::HeartbeatRequest hb;
  hb.set_node_id(a->id);
  // relay-access names the node by its IP address, not its hostname.
  EXPECT_EQ(dc.Admin("POST", "/relay-access?node=" + a->ip + "&value=restricted").first, 200);
  auto beat = client.Heartbeat(Soon(), hb, control::WithBearer(a->token));
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(beat->relay_access(), v1::RELAY_ACCESS_RESTRICTED_BY_POLICY);
  std::string secret = ReadAll(data_ / "relay.secret");
  // The token is checked against the secret in the data directory, apart from the server, and it
  // must name a's id as its owner.
  auto owner = devcontrol::VerifyRelayToken(beat->relay_token(), std::chrono::system_clock::now(), crypto::AsBytes(secret));
  ASSERT_TRUE(owner) << beat->relay_token();
  EXPECT_EQ(*owner, a->id);
  EXPECT_TRUE(beat->relay_token().starts_with("v1." + a->id + "."));

  // Calls without the token, or with another node's id, are refused.
  EXPECT_EQ(CodeOf(ErrOf(client.Heartbeat(Soon(), hb))), StatusCode::Unauthenticated);
  EXPECT_EQ(CodeOf(ErrOf(client.Heartbeat(Soon(), hb, control::WithBearer(b->token)))), StatusCode::PermissionDenied);
  // SIGTERM must end the server with exit code 0.
  EXPECT_EQ(dc.Stop(), 0);
}

// With --manual-approval, each call of an unapproved node reports pending approval. Expiry ends
// streams and calls, and a revocation looks unlike an expiry.
TEST_F(DevControlTest, ApprovalExpiryAndRevocation) {
  DevControl dc(data_, {"--manual-approval"});
  auto client = dc.Client();
  std::string key = NewNodeKey();
  auto n = Register(client, "gamma", key);
  ASSERT_TRUE(n) << n.error().message();
  auto auth = control::WithBearer(n->token);

  Error pending = ErrOf(client.GetNetmap(Soon(), MapRequest(*n), auth));
  EXPECT_TRUE(IsPendingApproval(pending)) << pending.message();
  v1::StreamNetmapRequest sreq;
  sreq.set_node_id(n->id);
  // The stream opens, but its first Recv carries the pending-approval error.
  auto held = client.StreamNetmap(Soon(), sreq, auth);
  ASSERT_TRUE(held);
  EXPECT_TRUE(IsPendingApproval(ErrOf((*held)->Recv())));
  v1::HeartbeatRequest hb;
  hb.set_node_id(n->id);
  EXPECT_TRUE(IsPendingApproval(ErrOf(client.Heartbeat(Soon(), hb, auth))));

  EXPECT_EQ(dc.Admin("POST", "/approve?node=gamma").first, 200);
  ASSERT_TRUE(client.GetNetmap(Soon(), MapRequest(*n), auth));

  // Expiry ends an open stream and every call; registering again with the same key renews it.
  auto stream = client.StreamNetmap(Soon(), sreq, auth);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Recv());
  // expire names the node by id, while approve and revoke take the hostname.
  EXPECT_EQ(dc.Admin("POST", "/expire?node=" + n->id).first, 200);
  // The predicate never holds, so this reads until the server ends the stream, and that error must
  // be an expiry.
  Error ended = ErrOf(AwaitMap(**stream, [](const v1::NetmapResponse&) { return false; }));
  EXPECT_TRUE(IsNodeKeyExpired(ended)) << ended.message();
  EXPECT_TRUE(IsNodeKeyExpired(ErrOf(client.Heartbeat(Soon(), hb, auth))));
  // Registering the same key again renews the node at the same address, with a new token.
  auto renewed = Register(client, "gamma", key);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->ip, n->ip);
  ASSERT_TRUE(client.Heartbeat(Soon(), hb, control::WithBearer(renewed->token)));

  // A revoked session is unauthenticated without being an expired key.
  EXPECT_EQ(dc.Admin("POST", "/revoke?node=gamma").first, 200);
  // After the revocation the token that was just issued is refused.
  Error revoked = ErrOf(client.Heartbeat(Soon(), hb, control::WithBearer(renewed->token)));
  EXPECT_EQ(CodeOf(revoked), StatusCode::Unauthenticated);
  EXPECT_FALSE(IsNodeKeyExpired(revoked));
  // Approving an unknown hostname gives 404.
  EXPECT_EQ(dc.Admin("POST", "/approve?node=nobody").first, 404);
}

// A server killed with SIGKILL comes back with the same TLS identity, the same nodes and sessions
// that still work, and it never stored a token in plain text.
TEST_F(DevControlTest, RestartKeepsIdentityNodesAndSessions) {
  std::string pin;
  Node n;
  {
    DevControl dc(data_, {});
    pin = dc.pin();
    auto client = dc.Client();
    auto r = Register(client, "delta", NewNodeKey());
    ASSERT_TRUE(r);
    n = *r;
  }  // killed without warning
  // Every file in the data directory is searched for the token's text, the database included.
  for (const auto& file : fs::directory_iterator(data_)) {
    EXPECT_EQ(ReadAll(file.path()).find(n.token), std::string::npos) << "session tokens are stored only as hashes";
  }

  // A new server over the same data directory.
  DevControl dc(data_, {});
  EXPECT_EQ(dc.pin(), pin);
  auto client = dc.Client();
  auto map = client.GetNetmap(Soon(), MapRequest(n), control::WithBearer(n.token));
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->self().ipv4_address(), n.ip);

  // A client pinned to another key is refused in the handshake.
  auto creds = tlsid::ClientTrust{.Pin = "sha256:" + std::string(64, '0')}.Credentials(dc.address());
  control::ControlServiceClient wrong(control::Dial(dc.address(), *creds));
  Error refused = ErrOf(wrong.GetNetmap(Soon(), MapRequest(n), control::WithBearer(n.token)));
  EXPECT_NE(refused.message().find("tlsid: server key does not match the pin"), std::string::npos) << refused.message();

  // The certificate also verifies as its own CA under the names it carries.
  fs::path ca = data_ / "control-tls.crt";
  // The server's own certificate serves as the CA file, checked under the name localhost.
  auto by_ca = tlsid::ClientTrust{.CAFile = ca.string(), .ServerName = "localhost"}.Credentials(dc.address());
  control::ControlServiceClient verified(control::Dial(dc.address(), *by_ca));
  EXPECT_TRUE(verified.GetNetmap(Soon(), MapRequest(n), control::WithBearer(n.token)));
}

// A change that cannot be committed (here: another process holds the database's write lock)
// is refused, not answered as done; what is kept goes on being served, and changes are
// taken again once the database is free.
TEST_F(DevControlTest, RefusesChangesItCannotSaveAndKeepsServing) {
  DevControl dc(data_, {"--manual-approval"});
  auto client = dc.Client();
  auto before = Register(client, "zeta", NewNodeKey());
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(dc.Admin("POST", "/approve?node=zeta").first, 200);

  const std::string late_key = NewNodeKey();
  {
    // BEGIN IMMEDIATE takes the write lock at once. Closing db at the end of the block without a
    // commit rolls back and frees the lock.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "mesh.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Registration reports Unavailable, and the admin revocation gets 503, while the lock is held.
    EXPECT_EQ(CodeOf(ErrOf(Register(client, "eta", late_key))), StatusCode::Unavailable);
    auto [status, reply] = dc.Admin("POST", "/revoke?node=zeta");
    EXPECT_EQ(status, 503) << reply.dump();
    // Reads still work during the lock, and zeta is still admitted because the refused revocation
    // was not applied.
    auto map = client.GetNetmap(Soon(), MapRequest(*before), control::WithBearer(before->token));
    ASSERT_TRUE(map) << "a refused revocation changed nothing: " << map.error().message();
    EXPECT_NE(dc.Log().find("[devcontrol] could not save a change, refused it: "), std::string::npos) << dc.Log();
  }

  // Once the lock is gone, the key that was refused before registers.
  auto eta = Register(client, "eta", late_key);
  ASSERT_TRUE(eta) << eta.error().message();
  EXPECT_EQ(dc.Admin("POST", "/approve?node=eta").first, 200);
  EXPECT_EQ(dc.Stop(), 0);
  // After a restart there are exactly two nodes, both approved, so eta's registration and approval
  // were stored and zeta's refused revocation left nothing behind.
  DevControl again(data_, {"--manual-approval"});
  auto [status, nodes] = again.Admin("GET", "/nodes");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(nodes["nodes"].size(), 2u) << nodes.dump();
  for (const auto& n : nodes["nodes"]) EXPECT_EQ(n["approved"], true) << n.dump();
}

// Registrations, approvals and route decisions that were answered are all there after the
// server is killed at a random moment of a burst of them, and no node is there twice.
// The mesh's database: the default SQLite file in the data directory, or a new database in the
// test program's own PostgreSQL cluster.
struct Database {
  // name becomes the test-name suffix and the data-directory name. postgres chooses the shared
  // cluster over SQLite's default file.
  std::string name;
  bool postgres;
};

class DatabaseTest : public DevControlTest, public ::testing::WithParamInterface<Database> {
 protected:
  // data_ is set again, because the parameterised test's name holds a slash. Without a cluster the
  // PostgreSQL case is skipped, and SQLite leaves db_ empty.
  void SetUp() override {
    DevControlTest::SetUp();
    // The parameter's name follows a slash in the test's name: not a path of its own.
    data_ = fs::temp_directory_path() /
            Format("devcontrol-database-%s-%d", GetParam().name, static_cast<int>(bp::current_pid()));
    fs::remove_all(data_);
    if (!GetParam().postgres) return;
    std::string why;
    auto* cluster = testing::PostgresCluster::Shared(&why);
    if (!cluster) GTEST_SKIP() << why;
    db_ = {"--db", cluster->NewDatabase()};
  }
  // args with the database's flag.
  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.end(), db_.begin(), db_.end());
    return args;
  }
  std::vector<std::string> db_;
};

// Each round starts a server, runs two registrars and an approver, and kills the server with
// SIGKILL. Every following start must still show all that was answered, with unique ids, keys and
// addresses.
TEST_P(DatabaseTest, AnsweredChangesSurviveSIGKILL) {
  // Only what a server answered as done is recorded. mu guards every write, because the three
  // threads share this state.
  struct Answered {
    std::mutex mu;
    std::map<std::string, Node> registered;  // by id
    std::set<std::string> approved, routed;
  } answered;
  // The seed goes into every failure message, so a run can be repeated with the same kill delays.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(Format("seed %d", seed));
  // True only for a 200. A request that throws because the server died counts as not answered.
  auto admin = [](DevControl& dc, const std::string& target) {
    try {
      return dc.Admin("POST", target).first == 200;
    } catch (const std::exception&) {
      return false;  // the server died under the request
    }
  };

  // Rounds 0 to 4 start five servers. Four of them get a burst and a kill, and the fifth only
  // checks.
  constexpr int kRounds = 4;
  for (int round = 0;; ++round) {
    SCOPED_TRACE(Format("round %d", round));
    DevControl dc(data_, With({"--manual-approval"}));
    {
      // Runs on every start, including the first one, on an empty database.
      auto [status, reply] = dc.Admin("GET", "/nodes");
      ASSERT_EQ(status, 200);
      std::set<std::string> ids, keys, ips;
      for (const auto& n : reply["nodes"]) {
        EXPECT_TRUE(ids.insert(n["id"]).second) << "node twice: " << n.dump();
        EXPECT_TRUE(keys.insert(n["node_key"]).second) << "key twice: " << n.dump();
        EXPECT_TRUE(ips.insert(n["ipv4"]).second) << "address twice: " << n.dump();
        const std::string id = n["id"];
        if (answered.approved.contains(id)) EXPECT_EQ(n["approved"], true) << "approval lost: " << n.dump();
        if (answered.routed.contains(id)) {
          EXPECT_EQ(n["approved_routes"], nlohmann::json::array({"10.77.0.0/24"})) << "route decision lost: " << n.dump();
        }
        if (auto it = answered.registered.find(id); it != answered.registered.end()) {
          EXPECT_EQ(n["ipv4"], it->second.ip) << n.dump();
        }
      }
      // Each registration that was answered must still be present, by id.
      for (const auto& [id, node] : answered.registered) EXPECT_TRUE(ids.contains(id)) << "registration lost: " << id;
    }
    if (round == kRounds) break;

    // The count before this round's burst, so the wait below needs two new answered registrations.
    const size_t before = answered.registered.size();
    std::atomic<bool> dead{false};
    auto registrar = [&](int worker) {
      auto client = dc.Client();
      for (int i = 0; !dead; ++i) {
        auto n = Register(client, Format("r%d-w%d-%d", round, worker, i), NewNodeKey(), {"10.77.0.0/24"});
        if (!n) continue;
        std::lock_guard lock(answered.mu);
        answered.registered[n->id] = *n;
      }
    };
    // Only this thread inserts into approved and routed. It takes a snapshot of the unrouted ids
    // under the lock and then works without it, approving first and asking for the route only
    // after an approval was answered.
    auto approver = [&] {
      while (!dead) {
        std::vector<std::string> pending;
        {
          std::lock_guard lock(answered.mu);
          for (const auto& [id, n] : answered.registered) {
            if (!answered.routed.contains(id)) pending.push_back(id);
          }
        }
        for (const auto& id : pending) {
          if (!answered.approved.contains(id) && admin(dc, "/approve?node=" + id)) {
            std::lock_guard lock(answered.mu);
            answered.approved.insert(id);
          }
          if (answered.approved.contains(id) && admin(dc, "/routes?node=" + id + "&routes=10.77.0.0/24")) {
            std::lock_guard lock(answered.mu);
            answered.routed.insert(id);
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    };
    std::vector<std::thread> workers;
    workers.emplace_back(registrar, 0);
    workers.emplace_back(registrar, 1);
    workers.emplace_back(approver);
    // A loaded machine can take longer than the kill's delay to answer anything: kill only once
    // the round has answered some registrations, or the test would tell nothing.
    const auto started = std::chrono::steady_clock::now();
    // The wait stops after 30 s, even when fewer than two registrations were answered.
    while (std::chrono::steady_clock::now() - started < 30s) {
      {
        std::lock_guard lock(answered.mu);
        if (answered.registered.size() >= before + 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A random delay of 200 to 900 ms after that, so the kill lands at a different point of the
    // burst each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(200, 900)(random)));
    // The server dies while the workers are still sending. dead is set only afterwards, and the
    // join waits for the threads still holding dc.
    dc.Kill();
    dead = true;
    for (auto& w : workers) w.join();
  }
  // Counted over all rounds together.
  EXPECT_GT(answered.registered.size(), 4u) << "too few registrations to tell anything";
  EXPECT_FALSE(answered.routed.empty());
}

// The parameter's name becomes the test's suffix, as in
// DatabaseTest/AnsweredChangesSurviveSIGKILL/SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, DatabaseTest, ::testing::Values(Database{"SQLite", false}, Database{"PostgreSQL", true}),
                         [](const auto& info) { return info.param.name; });

// Any server sharing the database accepts any node, and a change made through one reaches a
// map stream held on the other within a second.
TEST_F(DevControlTest, ServersSharingADatabaseStreamEachOthersChanges) {
  std::string why;
  auto* cluster = testing::PostgresCluster::Shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string db = cluster->NewDatabase();
  // data_ is only the parent of the two servers' directories.
  fs::create_directories(data_);
  DevControl one(data_ / "one", {"--db", db});
  DevControl two(data_ / "two", {"--db", db});
  auto via_one = one.Client();
  auto via_two = two.Client();
  auto a = Register(via_one, "alpha", NewNodeKey());
  ASSERT_TRUE(a) << a.error().message();
  auto b = Register(via_two, "beta", NewNodeKey());
  ASSERT_TRUE(b) << b.error().message();
  // A load balancer may send the node's next call to the other server at once.
  auto there = via_one.GetNetmap(Soon(), MapRequest(*b), control::WithBearer(b->token));
  ASSERT_TRUE(there) << there.error().message();

  v1::StreamNetmapRequest sreq;
  sreq.set_node_id(a->id);
  auto stream = via_two.StreamNetmap(Soon(), sreq, control::WithBearer(a->token));
  ASSERT_TRUE(stream);
  // Maps are read until b appears as a's peer, so the timing below starts from a stream that is
  // already up to date.
  auto first = AwaitMap(**stream, [&](const v1::NetmapResponse& m) { return Peer(m, b->id) != nullptr; });
  ASSERT_TRUE(first) << first.error().message();

  v1::UpdateEndpointsRequest ep;
  ep.set_node_id(b->id);
  ep.add_endpoints("192.0.2.7:41641");
  // Timed from before the update call, so the 1 s covers the write, its commit and the delivery
  // through the other server.
  const auto start = std::chrono::steady_clock::now();
  auto updated = via_one.UpdateEndpoints(Soon(), ep, control::WithBearer(b->token));
  ASSERT_TRUE(updated) << updated.error().message() << "\n" << one.Log();
  auto moved = AwaitMap(**stream, [&](const v1::NetmapResponse& m) {
    auto* p = Peer(m, b->id);
    return p && p->endpoints_size() == 1;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_LT(took, 1s) << "the change reached the other server's stream after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  EXPECT_EQ(one.Stop(), 0) << one.Log();
  EXPECT_EQ(two.Stop(), 0) << two.Log();
  // TearDown removes only data_'s log, so the two servers' logs are removed here.
  fs::remove(DevControl::LogPath(data_ / "one"));
  fs::remove(DevControl::LogPath(data_ / "two"));
}

// Without --dev there is neither the loopback admin interface nor its token, and the
// development switches are refused rather than quietly taken. The secrets in the data
// directory are its owner's alone, even when something made them readable to others.
TEST_F(DevControlTest, ServerKeepsDevelopmentConveniencesBehindDev) {
  const struct {
    const char* flag;
    const char* refusal;
  } refusals[] = {
      {"--admin=127.0.0.1:0", "tavrin-server: --admin needs --dev"},
      {"--relay-token-expired", "tavrin-server: --relay-token-expired needs --dev"},
  };
  // A server refused at start exits with code 2. Each of its Line reads then returns "" at the end
  // of the pipe.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.flag);
    DevControl refused(data_, {c.flag}, TAVRIN_SERVER_BIN);
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_NE(refused.Log().find(c.refusal), std::string::npos) << refused.Log();
  }
  const char* secrets[] = {"control-tls.key", "relay.secret"};
  { DevControl first(data_, {}, TAVRIN_SERVER_BIN); }
  for (const char* secret : secrets) fs::permissions(data_ / secret, fs::perms::others_read, fs::perm_options::add);

  DevControl server(data_, {}, TAVRIN_SERVER_BIN);
  // A non-empty stun address shows that the second server got through its start.
  ASSERT_FALSE(server.stun().empty()) << server.Log();
  EXPECT_FALSE(fs::exists(data_ / "admin.token"));
  // Group and other permissions must all be cleared again on that start.
  for (const char* secret : secrets) {
    EXPECT_EQ(fs::status(data_ / secret).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << secret;
  }
  auto client = server.Client();
  EXPECT_TRUE(Register(client, "lambda", NewNodeKey()));
}

// Targets holding raw 0xff and 0xfe bytes, or a percent-encoded 0xff, get a 404 with a JSON error,
// and the server keeps answering afterwards.
TEST_F(DevControlTest, AdminAnswersRequestsItCannotUse) {
  DevControl dc(data_, {});
  // Replies quote what was asked for, which need not be UTF-8.
  for (const std::string target : {"/\xff\xfe", "/approve?node=%ff"}) {
    SCOPED_TRACE(target);
    auto [status, reply] = dc.Admin("POST", target);
    EXPECT_EQ(status, 404) << reply.dump();
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
  }
  EXPECT_EQ(dc.Admin("GET", "/nodes").first, 200);
  EXPECT_EQ(dc.Stop(), 0);
}

// Each malformed state.json makes the server exit with code 1 and name the file and the reason.
TEST_F(DevControlTest, RefusesToStartFromAStateFileItCannotUse) {
  struct Case {
    std::string contents, error;
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"\"nodes\"", "not a JSON object"},
      {R"({"nodes":[{"id":1}]})", "invalid node record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    fs::create_directories(data_);
    // The file is overwritten for each case, in the same directory.
    std::ofstream(data_ / "state.json") << c.contents;
    DevControl dc(data_, {});
    EXPECT_EQ(dc.Wait(), 1);
    const std::string refusal = "tavrin-devcontrol: " + (data_ / "state.json").string() + ": " + c.error;
    EXPECT_NE(dc.Log().find(refusal), std::string::npos) << dc.Log();
    // The log is removed, so the next case's search sees only its own refusal.
    fs::remove(DevControl::LogPath(data_));
  }
}

TEST_F(DevControlTest, AdministrationCallsNeedTheAdminKey) {
  // The administration API on a port of its own: others may hold 8080 of this loopback.
  DevControl dc(data_, {"--admin-key", "sesame", "--api-listen", "127.0.0.1:0"});
  auto client = dc.Client();
  auto creds = tlsid::ClientTrust{.Pin = dc.pin()}.Credentials(dc.address());
  auto stub = v1::ControlService::NewStub(control::Dial(dc.address(), *creds));

  grpc::ClientContext anon;
  v1::CreatePreAuthKeyResponse created;
  // No authorization metadata gives UNAUTHENTICATED.
  EXPECT_EQ(stub->CreatePreAuthKey(&anon, {}, &created).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  grpc::ClientContext admin;
  admin.AddMetadata("authorization", "Bearer sesame");
  ASSERT_TRUE(stub->CreatePreAuthKey(&admin, {}, &created).ok());
  // An empty request makes a key that admits one node, and a second registration with it is
  // refused.
  auto n = Register(client, "epsilon", NewNodeKey(), {}, created.pre_auth_key().key());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(CodeOf(ErrOf(Register(client, "epsilon-2", NewNodeKey(), {}, created.pre_auth_key().key()))),
            StatusCode::Unauthenticated)
      << "a key asked for without reusable admits one node";

  grpc::ClientContext list_ctx;
  list_ctx.AddMetadata("authorization", "Bearer sesame");
  v1::ListNodesResponse nodes;
  ASSERT_TRUE(stub->ListNodes(&list_ctx, {}, &nodes).ok());
  ASSERT_EQ(nodes.nodes_size(), 1);
  EXPECT_EQ(nodes.nodes(0).hostname(), "epsilon");
}

// A UDP socket on loopback that takes one datagram within five seconds.
class UDPClient {
 public:
  UDPClient() : sock_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

  void SendTo(const std::string& to, std::span<const uint8_t> datagram) {
    auto ap = netip::AddrPort::Parse(to).value();
    sock_.send_to(boost::asio::buffer(datagram.data(), datagram.size()),
                  {boost::asio::ip::make_address(ap.addr.String()), ap.port});
  }
  // io_ is restarted before each run, because an earlier run left it stopped. Without a datagram
  // in 5 s the receive is cancelled and the context is run to completion, so the handler that
  // refers to got has finished before the function returns.
  std::optional<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(1500);
    std::optional<size_t> got;
    boost::asio::ip::udp::endpoint from;
    sock_.async_receive_from(boost::asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (!ec) got = n;
    });
    io_.restart();
    io_.run_for(5s);
    if (!got) {
      sock_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    // At most 1500 bytes are kept, and the buffer shrinks to the datagram's length.
    buf.resize(*got);
    return buf;
  }
  // Written as host:port, in the same form that the mapped address's String has.
  std::string LocalAddress() const {
    auto ep = sock_.local_endpoint();
    return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
};

// A load balancer asks for health without a key; the counters need the administrator key.
TEST_F(DevControlTest, ServesHealthAndMetricsOnTheAdministrationListener) {
  DevControl dc(data_, {"--admin-key", "sesame", "--api-listen", "127.0.0.1:0", "--api-plain-http"});
  ASSERT_TRUE(dc.api().starts_with("http://")) << dc.api();
  const std::string at = dc.api().substr(7);
  auto health = DevControl::Request(at, "GET", "/api/v1/health", "");
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(nlohmann::json::parse(health.second), nlohmann::json({{"status", "ok"}}));
  // An empty authorization leaves the header out altogether.
  EXPECT_EQ(DevControl::Request(at, "GET", "/metrics", "").first, 401);
  EXPECT_EQ(DevControl::Request(at, "GET", "/metrics", "Bearer wrong").first, 401);

  auto client = dc.Client();
  auto n = Register(client, "kappa", NewNodeKey());
  ASSERT_TRUE(n) << n.error().message();
  v1::StreamNetmapRequest req;
  req.set_node_id(n->id);
  auto stream = client.StreamNetmap(Soon(), req, control::WithBearer(n->token));
  ASSERT_TRUE(stream);
  // The stream counts once its first map has arrived.
  ASSERT_TRUE((*stream)->Recv());
  UDPClient stun;
  stun.SendTo(dc.stun(), magicsock::newSTUNRequest().value().packet);
  ASSERT_TRUE(stun.Receive());

  auto [status, text] = DevControl::Request(at, "GET", "/metrics", "Bearer sesame");
  EXPECT_EQ(status, 200);
  // Each line is framed by newlines so that it matches whole. For example, "\ntavrin_nodes 1\n"
  // does not match "tavrin_nodes 10".
  for (const char* line : {"\ntavrin_nodes 1\n", "\ntavrin_registrations_total 1\n", "\ntavrin_map_streams 1\n",
                           "\ntavrin_stun_answers_total 1\n", "\ntavrin_relay_connections 0\n",
                           "# TYPE tavrin_relay_bytes_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

// Each client must be told its own loopback address, and the transaction id must match its
// request.
TEST_F(DevControlTest, STUNResponderTellsEachSenderItsAddress) {
  DevControl dc(data_, {});
  ASSERT_TRUE(dc.stun().starts_with("127.0.0.1:")) << dc.stun();
  UDPClient a, b;
  ASSERT_NE(a.LocalAddress(), b.LocalAddress());

  // Never answered: a response (two responders must not keep answering each other) and
  // stray bytes. Loopback keeps the order, so the first answer a receives is to its request.
  a.SendTo(dc.stun(), magicsock::stunBindingResponse(magicsock::STUNTxID{}, netip::AddrPort::Parse("192.0.2.1:1").value()));
  a.SendTo(dc.stun(), crypto::AsBytes("hello, STUN"));

  for (UDPClient* client : {&a, &b}) {
    auto req = magicsock::newSTUNRequest().value();
    client->SendTo(dc.stun(), req.packet);
    auto reply = client->Receive();
    ASSERT_TRUE(reply) << "no answer from " << dc.stun();
    auto parsed = magicsock::parseSTUNResponse(*reply);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->txID, req.txID);
    // The mapped address must equal the client's own bound address.
    EXPECT_EQ(parsed->mapped.String(), client->LocalAddress());
    // The first attribute type sits at bytes 20 and 21, right after the 20-byte STUN header.
    ASSERT_GE(reply->size(), 22u);
    EXPECT_EQ(HexEncode(std::span(*reply).subspan(20, 2)), "0020") << "answered with XOR-MAPPED-ADDRESS";
  }
}

// Each request gets its refusal on a connection of its own, the connection ending with it.
TEST(AdminInterface, RequestsItCannotServeAreAnsweredNotDropped) {
  // One store, passed to AdminServer::Start for the whole test.
  devcontrol::Store store({{"key-1"}, false});
  auto admin = devcontrol::AdminServer::Start(store, "127.0.0.1:0", "sesame");
  ASSERT_TRUE(admin) << admin.error().message();
  const std::string at = (*admin)->address();
  const auto hp = netip::SplitHostPort(at).value();
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(hp.first),
                                          static_cast<uint16_t>(std::stoi(hp.second)));
  // The default request body limit of the HTTP library the interface is built on.
  constexpr size_t kBodyLimit = 1024 * 1024;
  boost::asio::io_context io;
  for (const auto& c :
       tavrin::testing::EdgeRequests(at, "Authorization: Bearer sesame\r\n", kBodyLimit, "/approve?node=x")) {
    SCOPED_TRACE(c.name);
    boost::asio::ip::tcp::socket sock(io);
    sock.connect(ep);
    const auto reply = tavrin::testing::SplitReply(tavrin::testing::RawExchange(sock, c.bytes));
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.head;
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << reply.head;
    // An empty reason means an empty body. Otherwise the body must be exactly {"error": reason}.
    // The non-throwing parse gives a discarded value for bad JSON, and that never equals the
    // expected object.
    if (c.reason.empty()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), nlohmann::json({{"error", c.reason}}))
          << reply.body;
    }
  }
}

// Idle connections hold the server's descriptors until their deadline; they are capped per
// source address and in total, so nobody can run the control plane out of descriptors with them.
TEST(AdminInterface, IdleConnectionsAreCappedPerAddressAndInTotal) {
  devcontrol::Store store({{"key-1"}, false});
  auto admin = devcontrol::AdminServer::Start(store, "127.0.0.1:0", "sesame");
  ASSERT_TRUE(admin) << admin.error().message();
  const std::string at = (*admin)->address();
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> first, others, last;
  // 20 connections from one address, of which 4 must be closed, so 16 are kept per address.
  for (int i = 0; i < 20; i++) first.push_back(testing::Silent(io, at, "127.0.0.1"));
  // 7 more addresses with 16 each fill the 128 slots.
  for (int a = 2; a <= 8; a++) {
    for (int i = 0; i < 16; i++) others.push_back(testing::Silent(io, at, "127.0.0." + std::to_string(a)));
  }
  last.push_back(testing::Silent(io, at, "127.0.0.9"));
  std::this_thread::sleep_for(500ms);  // the server has taken them all
  EXPECT_EQ(testing::ClosedByServer(first), 4) << "16 from one address";
  EXPECT_EQ(testing::ClosedByServer(others), 0);
  EXPECT_EQ(testing::ClosedByServer(last), 1) << "128 in all";

  // Once they are gone, requests are answered again.
  first.clear();
  others.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(DevControl::Request(at, "GET", "/nodes", "Bearer sesame").first, 200);
}

// A node's report becomes every other node's candidates, each pinged every round: the control
// plane takes only what nodes use.
TEST(EndpointReports, OnlyBoundedListsOfReachableAddressesAreTaken) {
  devcontrol::Store store({{"key-1"}, false});
  v1::RegisterNodeRequest reg;
  reg.set_node_key(NewNodeKey());
  reg.set_hostname("member");
  reg.set_auth_key("key-1");
  const std::string id = store.Register(reg).value().node.id;
  std::vector<std::string> full;
  // Exactly kMaxCandidatesPerPeer endpoints, and over has one more. The expected error gives those
  // counts as 32 and 33.
  for (size_t i = 0; i < magicsock::kMaxCandidatesPerPeer; i++) full.push_back(Format("192.0.2.%d:41641", i + 1));
  std::vector<std::string> over = full;
  over.push_back("192.0.2.200:41641");

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string error;  // empty: taken
  } cases[] = {
      {"as many as nodes use", full, ""},
      {"one more", over, "too many endpoints: 33, at most 32 allowed"},
      {"port 0", {"192.0.2.1:41641", "192.0.2.1:0"}, "endpoint \"192.0.2.1:0\" has port 0"},
      {"not an address", {"192.0.2.1"}, "invalid endpoint \"192.0.2.1\""},
      {"none", {}, ""},
  };
  std::vector<std::string> stored;
  // stored changes only when a case is accepted, so a refused report must leave the previous list.
  // The final empty report clears it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store.UpdateEndpoints(id, c.endpoints);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      stored = c.endpoints;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), StatusCode::InvalidArgument);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    auto nodes = store.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].endpoints, stored) << "a refused report changes nothing";
  }
}

// The administration API's answers, straight from its handler over a mesh in memory.
TEST(AdministrationAPI, AnswersEveryRequestShape) {
  devcontrol::Store store({{"key-1"}, false});
  v1::RegisterNodeRequest reg;
  reg.set_node_key(NewNodeKey());
  reg.set_hostname("my host");
  reg.set_auth_key("key-1");
  reg.add_advertised_routes("10.0.0.0/24");
  reg.add_advertised_routes("10.1.0.0/24");
  const std::string id = store.Register(reg).value().node.id;
  // Each route action is appended to this prefix, for example routes + "approve".
  const std::string routes = "/api/v1/nodes/" + id + "/routes/";

  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // the whole JSON reply, or an error text it must carry
  } cases[] = {
      {"GET", "/api/v1/nodes?mesh=team+a", "", 404, R"({"error":"no mesh \"team a\""})"},
      {"POST", "/api/v1/nodes", "", 405, R"({"error":"use GET"})"},
      {"GET", "/api/v1/nodesx", "", 404, R"({"error":"no such endpoint /api/v1/nodesx"})"},
      {"DELETE", "/api/v1/nodes/nobody", "", 404, R"({"error":"no node \"nobody\""})"},
      {"GET", "/api/v1/nodes/" + id, "", 405, R"({"error":"use DELETE"})"},
      {"POST", routes + "bogus", "", 404, "no such endpoint"},
      {"GET", routes + "approve", "", 405, R"({"error":"use POST"})"},
      {"POST", routes + "approve", "{}", 400, "body must be"},
      {"POST", routes + "approve", R"({"routes":[1]})", 400, "routes must be strings"},
      {"POST", routes + "approve", R"({"routes":["10.0.0.0/24",""]})", 400, R"({"error":"invalid route \"\""})"},
      {"POST", routes + "approve", R"({"routes":["10.0.0.0/24","10.9.0.0/24"]})", 409, "does not advertise 10.9.0.0/24"},
      {"POST", routes + "approve?mesh=default", R"({"routes":["10.1.0.5/24","10.0.0.0/24"]})", 200,
       R"({"advertised_routes":["10.0.0.0/24","10.1.0.0/24"],"approved_routes":["10.1.0.0/24","10.0.0.0/24"],)"
       R"("hostname":"my host","id":")" + id + R"(","ip":"100.64.0.1"})"},
      {"POST", routes + "reject", R"({"routes":["10.1.0.0/24","10.7.0.0/24"]})", 200,
       R"({"advertised_routes":["10.0.0.0/24","10.1.0.0/24"],"approved_routes":["10.0.0.0/24"],)"
       R"("hostname":"my host","id":")" + id + R"(","ip":"100.64.0.1"})"},
      {"GET", "/api/v1/nodes?mesh=default", "", 200,
       R"([{"AdvertisedRoutes":["10.0.0.0/24","10.1.0.0/24"],"Approved":true,"ApprovedRoutes":["10.0.0.0/24"],)"
       R"("Hostname":"my host","ID":")" + id + R"(","IPAddress":"100.64.0.1"}])"},
      {"DELETE", "/api/v1/nodes/my%20host", "", 200, "\"ID\":\"" + id + "\""},
      {"GET", "/api/v1/authkeys", "", 405, R"({"error":"use POST"})"},
      {"POST", "/api/v1/authkeys", R"({"reusable":1})", 400, "body must be"},
      {"POST", "/api/v1/authkeys", R"({"expires_in_seconds":-5})", 400, "body must be"},
      {"POST", "/api/v1/authkeys", "[", 400, "body must be"},
      {"POST", "/api/v1/authkeys", R"({"reusable":true,"expires_in_seconds":60})", 200, R"("reusable":true)"},
      {"POST", "/api/v1/authkeys", "", 200, R"("expires":null,"key":"tvk-)"},
      {"GET", "/api/v1/nodes", "", 200, "[]"},
  };
  // The order of the cases matters, because each one sees what the ones before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = devcontrol::HandleAdminAPI(store, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // An expected reply that starts with {" or [ is compared as whole JSON. Anything else, such as
    // "body must be", only has to appear in the body.
    if (c.reply.starts_with("{\"") || c.reply.starts_with("[")) {
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(c.reply)) << reply.body;
    } else {
      EXPECT_NE(reply.body.find(c.reply), std::string::npos) << reply.body;
    }
  }
}

// --help writes to stderr and exits with code 2.
TEST_F(DevControlTest, HelpDocumentsTheSTUNResponder) {
  boost::asio::io_context io;
  boost::asio::readable_pipe err(io);
  // stdin and stdout are left alone, and only stderr is read.
  bp::process child(io, DEVCONTROL_BIN, {"--help"}, bp::process_stdio{{}, {}, err});
  std::string text;
  boost::system::error_code ec;
  boost::asio::read(err, boost::asio::dynamic_buffer(text), ec);
  EXPECT_EQ(child.wait(), 2);
  EXPECT_NE(text.find("-stun-listen"), std::string::npos) << text;
  EXPECT_NE(text.find("port 3478 of the --listen host"), std::string::npos) << text;
  EXPECT_NE(text.find("stun <host:port>"), std::string::npos) << text;
}

// The key pair is kept, because the relay client needs its private half.
struct RelayNode {
  crypto::KeyPair pair;
  std::string key;
  std::string relayToken;
};

// The relay token comes from the registration reply. A failed registration leaves it empty and
// lets the test go on.
RelayNode RegisterForRelay(control::ControlServiceClient& client, const std::string& host) {
  RelayNode n{crypto::GenerateKeyPair().value(), "", ""};
  n.key = Base64Encode(n.pair.PublicKey);
  v1::RegisterNodeRequest req;
  req.set_node_key(n.key);
  req.set_hostname(host);
  req.set_auth_key("key-1");
  auto reply = client.RegisterNode(Soon(), req);
  EXPECT_TRUE(reply) << reply.error().message();
  if (reply) n.relayToken = reply->relay_token();
  return n;
}

TEST_F(DevControlTest, RelayServerAdmitsNodesWithTheTokensItIssued) {
  DevControl server(data_, {"--relay-listen", "127.0.0.1:0"});
  ASSERT_FALSE(server.relay().empty());
  auto client = server.Client();
  RelayNode a = RegisterForRelay(client, "a"), b = RegisterForRelay(client, "b");
  // value() throws if the client cannot be made.
  auto ca = relay::NewDERPClient(server.relay(), a.key, a.relayToken, a.pair.PrivateKey).value();
  auto cb = relay::NewDERPClient(server.relay(), b.key, b.relayToken, b.pair.PrivateKey).value();
  ASSERT_TRUE(ca->Connect(Soon()));
  ASSERT_TRUE(cb->Connect(Soon()));
  // b's packet to itself returns once the server admitted it; then a's reaches it.
  std::vector<uint8_t> probe = {7}, hello = {'h', 'i'};
  // b sends to its own key. The probe coming back shows that b is admitted before a sends.
  ASSERT_TRUE(cb->Send(b.key, probe));
  relay::KeyHashBytes from;
  std::array<uint8_t, 16> buf;
  ASSERT_EQ(cb->Receive(from, buf).value(), 1u);
  ASSERT_TRUE(ca->Send(b.key, hello));
  ASSERT_EQ(cb->Receive(from, buf).value(), 2u);
  // The sender is identified by a hash of a's key.
  EXPECT_EQ(from, relay::KeyHash(a.key));
  // a's token does not admit another key: the server closes before its challenge.
  RelayNode c = RegisterForRelay(client, "c");
  // c's own key pair, with a's token.
  auto stolen = relay::NewDERPClient(server.relay(), c.key, a.relayToken, c.pair.PrivateKey).value();
  auto refused = stolen->Connect(Soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay: handshake failed: EOF");
  EXPECT_NE(server.Log().find("relay token: issued to another node"), std::string::npos);
}

// With --relay-token-expired, tokens are issued already expired. The client must then log the
// refusal and the token's expiry time.
TEST_F(DevControlTest, ExpiredRelayTokensAreRefusedAndExplained) {
  DevControl server(data_, {"--relay-listen", "127.0.0.1:0", "--relay-token-expired"});
  auto client = server.Client();
  RelayNode a = RegisterForRelay(client, "a");
  auto expiry = relay::MembershipTokenExpiry(a.relayToken);
  ASSERT_TRUE(expiry);
  EXPECT_LT(*expiry, std::chrono::system_clock::now());
  auto ca = relay::NewDERPClient(server.relay(), a.key, a.relayToken, a.pair.PrivateKey).value();
  std::mutex mu;
  std::vector<std::string> lines;
  ca->SetLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // 1.5 s is room for the first refusal and one retry.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  ca->Run(ctx);  // refused, then retried after about a second, refused again
  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  // rfind with a position of 0 tests that the line starts with the text.
  EXPECT_EQ(lines[0].rfind(server.relay() + " refused the session: relay: handshake failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("handshake refused and the membership token expired at ", 0), 0u) << lines[1];
  EXPECT_NE(server.Log().find("relay: refused 127.0.0.1:"), std::string::npos);
}

// True once the client has noticed that its connection is gone, within 10 s.
bool AwaitDisconnected(relay::DERPClient& c) {
  for (int i = 0; i < 100 && c.Connected(); ++i) std::this_thread::sleep_for(100ms);
  return !c.Connected();
}

// The relay admits a node only once it is approved, and a revocation ends the relay connection.
TEST_F(DevControlTest, RelayFollowsApprovalAndRevocation) {
  DevControl server(data_, {"--relay-listen", "127.0.0.1:0", "--manual-approval"});
  auto client = server.Client();
  RelayNode a = RegisterForRelay(client, "a");
  ASSERT_NE(a.relayToken, "") << "a node's relay starts from its registration, approved or not";

  // Its authentic token does not admit it while the administrator has not approved it.
  auto pending = relay::NewDERPClient(server.relay(), a.key, a.relayToken, a.pair.PrivateKey).value();
  auto refused = pending->Connect(Soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay: handshake failed: EOF");
  // A refusal is the same EOF at the client, so only the server's log tells pending approval
  // apart.
  EXPECT_NE(server.Log().find("relay: pending approval"), std::string::npos);

  // Approved, the same token admits it.
  EXPECT_EQ(server.Admin("POST", "/approve?node=a").first, 200);
  auto ca = relay::NewDERPClient(server.relay(), a.key, a.relayToken, a.pair.PrivateKey).value();
  ASSERT_TRUE(ca->Connect(Soon()));
  std::vector<uint8_t> probe = {7};
  ASSERT_TRUE(ca->Send(a.key, probe));
  relay::KeyHashBytes from;
  std::array<uint8_t, 16> buf;
  ASSERT_EQ(ca->Receive(from, buf).value(), 1u);

  // Revoking its session ends its relay connection too.
  EXPECT_EQ(server.Admin("POST", "/revoke?node=a").first, 200);
  // The client is expected to notice within 10 s.
  EXPECT_TRUE(AwaitDisconnected(*ca));
  EXPECT_NE(server.Log().find("relay: session revoked"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
