// The control client against an in-process gRPC server over TLS: metadata, statuses,
// streams, cancellation, call deadlines and the captured peer.
#include "control/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/status.h"
#include "control/grpc_log.h"
#include "tlsid/certgen.h"
#include "tlsid/trust.h"

namespace tavrin::control {
namespace {

using namespace std::chrono_literals;

// Heartbeat answers with what it saw: the authorization values in relay_token. GetNetmap
// fails with the status named by node_id ("7:pending approval"). StreamNetmap sends
// node_id's number of maps, then ends cleanly, or waits for cancellation when it is "hold".
class Service final : public v1::ControlService::Service {
 public:
  // The client's address of the last heartbeat: a new port is a new connection.
  std::string lastPeer() {
    std::lock_guard lock(mu_);
    return lastPeer_;
  }

 private:
  std::mutex mu_;
  std::string lastPeer_;

  // The peer is saved first so tests can compare connections across calls. Only authorization and
  // x-trace are echoed, each as key=value;, in client_metadata's order.
  grpc::Status Heartbeat(grpc::ServerContext* ctx, const v1::HeartbeatRequest*, v1::HeartbeatResponse* reply) override {
    {
      std::lock_guard lock(mu_);
      lastPeer_ = ctx->peer();
    }
    std::string seen;
    for (const auto& [k, v] : ctx->client_metadata()) {
      if (k == "authorization" || k == "x-trace") seen += std::string(k.data(), k.size()) + "=" + std::string(v.data(), v.size()) + ";";
    }
    reply->set_relay_token(seen);
    return grpc::Status::OK;
  }
  grpc::Status GetNetmap(grpc::ServerContext*, const v1::GetNetmapRequest* req, v1::NetmapResponse*) override {
    // "7:pending approval" splits at the first colon into code 7 and message "pending approval";
    // the number is cast straight to grpc::StatusCode.
    size_t colon = req->node_id().find(':');
    return grpc::Status(static_cast<grpc::StatusCode>(std::stoi(req->node_id().substr(0, colon))),
                        req->node_id().substr(colon + 1));
  }
  grpc::Status StreamNetmap(grpc::ServerContext* ctx, const v1::StreamNetmapRequest* req,
                            grpc::ServerWriter<v1::NetmapResponse>* writer) override {
    // Polls every 10 ms, so the stream stays open until the call is cancelled.
    if (req->node_id() == "hold") {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
      return grpc::Status::CANCELLED;
    }
    // node_id gives the count: "2" writes two maps, and "0" writes none and ends at once.
    for (int i = 0; i < std::stoi(req->node_id()); ++i) {
      v1::NetmapResponse map;
      // Only odd-indexed maps set policy_enforced, so the first and second messages can be told
      // apart.
      map.set_policy_enforced(i % 2 == 1);
      writer->Write(map);
    }
    return grpc::Status::OK;
  }
};

// Every unary handler holds its call until the client gives up; so does the stream.
class Stalled final : public v1::ControlService::Service {
 public:
  // The client's address of each call, in arrival order.
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> peers_;

  // The caller's address is recorded on arrival, so tests can count calls and compare connections
  // even though no call ever gets an answer.
  grpc::Status Hold(grpc::ServerContext* ctx) {
    {
      std::lock_guard lock(mu_);
      peers_.push_back(ctx->peer());
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status::CANCELLED;
  }
  grpc::Status RegisterNode(grpc::ServerContext* ctx, const v1::RegisterNodeRequest*,
                            v1::RegisterNodeResponse*) override {
    return Hold(ctx);
  }
  grpc::Status GetNetmap(grpc::ServerContext* ctx, const v1::GetNetmapRequest*, v1::NetmapResponse*) override {
    return Hold(ctx);
  }
  grpc::Status UpdateEndpoints(grpc::ServerContext* ctx, const v1::UpdateEndpointsRequest*,
                               v1::UpdateEndpointsResponse*) override {
    return Hold(ctx);
  }
  grpc::Status Heartbeat(grpc::ServerContext* ctx, const v1::HeartbeatRequest*, v1::HeartbeatResponse*) override {
    return Hold(ctx);
  }
  grpc::Status StreamNetmap(grpc::ServerContext* ctx, const v1::StreamNetmapRequest*,
                            grpc::ServerWriter<v1::NetmapResponse>*) override {
    return Hold(ctx);
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  // Issues a certificate for control.test valid from an hour before now to an hour after. The
  // server uses it for TLS on a loopback port, and the client trusts that certificate's pin.
  void Start(grpc::Service* service, std::chrono::milliseconds call_timeout) {
    RouteGrpcLog();
    auto now = std::chrono::system_clock::now();
    id_ = tlsid::IssueCertificate({{"control.test"}, now - 1h, now + 1h}).value();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({id_.key_pem, id_.cert_pem});
    grpc::ServerBuilder builder;
    // Port 0 lets gRPC pick a free port, which it writes to port_ once BuildAndStart runs.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    std::string address = Format("127.0.0.1:%d", port_);
    auto creds = tlsid::ClientTrust{.Pin = tlsid::PinFromPEM(id_.cert_pem).value().String()}.Credentials(address);
    // The client gets a dial function that captures address and credentials by value, letting it
    // open a fresh connection whenever it moves; the reconnect tests depend on this.
    client_ = std::make_unique<ControlServiceClient>([address, creds = *creds] { return Dial(address, creds); },
                                                     call_timeout);
  }
  // After one second Shutdown cancels calls still running, which ends the hold loops of both
  // services.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  tlsid::KeyAndCert id_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<ControlServiceClient> client_;
};

class ControlClientTest : public ServerFixture {
 protected:
  // Uses the daemon's real call timeout, since Service answers at once.
  void SetUp() override { Start(&service_, kCallTimeout); }
  Service service_;
};

// A short deadline keeps the test quick; the daemon's is kCallTimeout.
class StalledServerTest : public ServerFixture {
 protected:
  static constexpr auto kShortTimeout = 300ms;
  void SetUp() override { Start(&stalled_, kShortTimeout); }
  Stalled stalled_;
};

TEST_F(ControlClientTest, BearerMetadataAndPeerCapture) {
  struct Case {
    CallOptions opts;
    std::string seen;
  };
  CallOptions traced = WithBearer("tok");
  traced.metadata.emplace_back("X-Trace", "1");  // gRPC itself would abort on the capital
  const Case cases[] = {
      {WithBearer(""), ""},
      {WithBearer("tok"), "authorization=Bearer tok;"},
      {traced, "authorization=Bearer tok;x-trace=1;"},
  };
  for (const auto& c : cases) {
    PeerInfo peer;
    CallOptions opts = c.opts;
    // The client fills this PeerInfo from the call, giving the transport view of the server it
    // reached.
    opts.peer = &peer;
    auto reply = client_->Heartbeat(Context::Background(), {}, opts);
    ASSERT_TRUE(reply) << reply.error().message();
    // The third case shows "X-Trace" arrives as "x-trace".
    EXPECT_EQ(reply->relay_token(), c.seen);
    EXPECT_EQ(peer.address, Format("ipv4:127.0.0.1:%d", port_));
    EXPECT_EQ(peer.transport_security, "tls");
    EXPECT_EQ(peer.leaf_pem, id_.cert_pem);
  }
}

// gRPC aborts the process on metadata it cannot send; such a call fails instead.
TEST_F(ControlClientTest, MetadataGrpcCannotSendFailsTheCall) {
  struct Case {
    std::string name;
    CallOptions opts;
    std::string error;  // empty: the call goes through
  };
  CallOptions spaced = WithBearer("tok");
  spaced.metadata.emplace_back("x trace", "1");
  CallOptions binary = WithBearer("tok");
  // A -bin key may carry any bytes, NUL included, while the nul case below fails because its value
  // is text.
  binary.metadata.emplace_back("x-trace-bin", std::string("\x00\xff\n", 3));
  // Offsets count into the whole sent value, "Bearer " plus the token: "tok\nx" puts the line
  // break at 7 + 3 = 10, and "t\xc3\xa9" reports its first non-ASCII byte at 8. Blanks and "~" lie
  // in the printable range and pass.
  const Case cases[] = {
      {"line break", WithBearer("tok\nx"), "metadata authorization: byte 0x0a at offset 10 is not printable ASCII"},
      {"delete", WithBearer("\x7f"), "metadata authorization: byte 0x7f at offset 7 is not printable ASCII"},
      {"utf-8", WithBearer("t\xc3\xa9"), "metadata authorization: byte 0xc3 at offset 8 is not printable ASCII"},
      {"nul", WithBearer(std::string("a\0b", 3)),
       "metadata authorization: byte 0x00 at offset 8 is not printable ASCII"},
      {"key with a blank", spaced, "metadata key \"x trace\" cannot be sent"},
      {"printable with blanks and tilde", WithBearer(" a b~ "), ""},
      {"binary value under a -bin key", binary, ""},
  };
  v1::StreamNetmapRequest none;
  // A count of "0" lets a stream that opens end at once; the failing cases must be rejected before
  // the stream opens, with the same message as the unary call.
  none.set_node_id("0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unary = client_->Heartbeat(Context::Background(), {}, c.opts);
    auto stream = client_->StreamNetmap(Context::Background(), none, c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(unary) << unary.error().message();
      EXPECT_TRUE(stream) << stream.error().message();
      continue;
    }
    ASSERT_FALSE(unary);
    EXPECT_EQ(unary.error().message(), c.error);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.error);
  }
}

TEST_F(ControlClientTest, StatusesBecomeStatusErrors) {
  struct Case {
    std::string status;
    StatusCode code;
    bool pending, expired;
  };
  // Pending approval is recognized only under PermissionDenied, even when the message is longer;
  // the same text under Unavailable does not count. Key expiry needs Unauthenticated plus the
  // expiry message.
  const Case cases[] = {
      {"7:pending approval", StatusCode::PermissionDenied, true, false},
      {"7:node is pending approval by an admin", StatusCode::PermissionDenied, true, false},
      {"7:forbidden", StatusCode::PermissionDenied, false, false},
      {"16:node key expired", StatusCode::Unauthenticated, false, true},
      {"16:invalid session token", StatusCode::Unauthenticated, false, false},
      {"14:pending approval", StatusCode::Unavailable, false, false},
  };
  for (const auto& c : cases) {
    v1::GetNetmapRequest req;
    req.set_node_id(c.status);
    Error err = ErrOf(client_->GetNetmap(Context::Background(), req));
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), c.code) << c.status;
    EXPECT_EQ(IsPendingApproval(err), c.pending) << c.status;
    EXPECT_EQ(IsNodeKeyExpired(err), c.expired) << c.status;
    // StatusMessage drops the code and keeps the text after the first colon.
    EXPECT_EQ(StatusMessage(err), c.status.substr(c.status.find(':') + 1));
  }
}

// Status messages end up in log lines and on the terminal of "up"; the server chose them.
TEST_F(ControlClientTest, StatusMessagesArePrintable) {
  v1::GetNetmapRequest req;
  req.set_node_id("7:pending approval\n2026/01/01 00:00:00 [daemon] forged\x1b[2J");
  Error err = ErrOf(client_->GetNetmap(Context::Background(), req));
  // The newline and the escape byte each become "?", so the server's text cannot start a new log
  // line or reach the terminal raw, and pending detection still works on the cleaned text.
  EXPECT_EQ(StatusMessage(err), "pending approval?2026/01/01 00:00:00 [daemon] forged?[2J");
  EXPECT_TRUE(IsPendingApproval(err));
}

TEST_F(ControlClientTest, StreamsEndCleanlyOrWithTheirContext) {
  v1::StreamNetmapRequest req;
  req.set_node_id("2");
  auto stream = client_->StreamNetmap(Context::Background(), req);
  ASSERT_TRUE(stream);
  auto first = (*stream)->Recv();
  auto second = (*stream)->Recv();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->policy_enforced());
  EXPECT_TRUE(second->policy_enforced());
  auto end = (*stream)->Recv();
  ASSERT_FALSE(end);
  // After the server ends with OK, the next Recv yields ErrStreamEnd with the text "EOF".
  EXPECT_TRUE(Is(end.error(), ErrStreamEnd));
  EXPECT_EQ(end.error().message(), "EOF");

  auto [ctx, cancel] = WithCancel(Context::Background());
  req.set_node_id("hold");
  auto held = client_->StreamNetmap(ctx, req);
  ASSERT_TRUE(held);
  auto recv = std::async(std::launch::async, [&] { return (*held)->Recv(); });
  // The pause lets Recv block on the server before cancel fires, so it is a blocked read that gets
  // cancelled.
  std::this_thread::sleep_for(100ms);
  cancel();
  auto cancelled = recv.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(CodeOf(cancelled.error()), StatusCode::Cancelled);

  // A context cancelled before the call never reaches the server.
  Error early = ErrOf(client_->Heartbeat(ctx, {}));
  EXPECT_EQ(CodeOf(early), StatusCode::Cancelled);
}

TEST_F(StalledServerTest, UnaryCallsGiveUpAtTheirDeadline) {
  const Context ctx = Context::Background();
  const std::pair<const char*, std::function<Error()>> calls[] = {
      {"RegisterNode", [&] { return ErrOf(client_->RegisterNode(ctx, {})); }},
      {"GetNetmap", [&] { return ErrOf(client_->GetNetmap(ctx, {})); }},
      {"UpdateEndpoints", [&] { return ErrOf(client_->UpdateEndpoints(ctx, {})); }},
      {"Heartbeat", [&] { return ErrOf(client_->Heartbeat(ctx, {})); }},
  };
  // Each unary method is checked separately: each must fail with DeadlineExceeded, and not before
  // 300 ms have passed.
  for (const auto& [name, call] : calls) {
    auto start = std::chrono::steady_clock::now();
    Error err = call();
    EXPECT_EQ(CodeOf(err), StatusCode::DeadlineExceeded) << name << ": " << err.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShortTimeout) << name;
  }
}

TEST_F(StalledServerTest, TheStreamOutlivesTheCallDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = client_->StreamNetmap(ctx, {});
  ASSERT_TRUE(stream);
  auto recv = std::async(std::launch::async, [&] { return (*stream)->Recv(); });
  // Waiting twice the call timeout, 600 ms, ends nothing, so the per-call deadline does not apply
  // to the stream; only cancel ends it.
  std::this_thread::sleep_for(2 * kShortTimeout);
  cancel();
  auto ended = recv.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(CodeOf(ended.error()), StatusCode::Cancelled);
}

// A call that fails for want of an answer may have used a connection from an address the host
// no longer has; other failures came from the server over a working one.
TEST_F(ControlClientTest, OnlyDeadlineAndUnavailableMoveToAFreshConnection) {
  // The server returns these codes itself over a working connection, so the client moves on the
  // status code alone (14 Unavailable, 4 DeadlineExceeded), not on a real connection failure.
  const std::pair<const char*, bool> cases[] = {
      {"14:connection lost", true}, {"4:deadline exceeded", true}, {"7:pending approval", false},
      {"16:session expired", false}, {"13:internal", false},
  };
  // Records a first address so the first case has one to compare against.
  ASSERT_TRUE(client_->Heartbeat(Context::Background(), {}));
  for (const auto& [status, moves] : cases) {
    const std::string before = service_.lastPeer();
    v1::GetNetmapRequest req;
    req.set_node_id(status);
    ASSERT_FALSE(client_->GetNetmap(Context::Background(), req));
    ASSERT_TRUE(client_->Heartbeat(Context::Background(), {}));
    // The Heartbeat after each failure shows which connection is now in use.
    EXPECT_EQ(service_.lastPeer() != before, moves) << status << ": " << before << " then " << service_.lastPeer();
  }
}

TEST_F(ControlClientTest, ReconnectEndsOpenStreamsToBeOpenedAgain) {
  v1::StreamNetmapRequest req;
  req.set_node_id("hold");
  auto held = client_->StreamNetmap(Context::Background(), req);
  ASSERT_TRUE(held);
  auto recv = std::async(std::launch::async, [&] { return (*held)->Recv(); });
  std::this_thread::sleep_for(100ms);
  // Reconnect must end the blocked Recv with ErrMoved within five seconds, and a stream opened
  // afterwards works on the new connection.
  client_->Reconnect("network changed");
  ASSERT_EQ(recv.wait_for(5s), std::future_status::ready);
  auto ended = recv.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrMoved)) << ended.error().message();

  req.set_node_id("1");
  auto again = client_->StreamNetmap(Context::Background(), req);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Recv());
}

// The whole path of a dead connection: the stalled call gives up, and the stream that shared its
// connection ends with it, so that both come back on a new one.
TEST_F(StalledServerTest, AGivenUpCallTakesTheStreamToAFreshConnection) {
  auto stream = client_->StreamNetmap(Context::Background(), {});
  ASSERT_TRUE(stream);
  auto recv = std::async(std::launch::async, [&] { return (*stream)->Recv(); });
  // Waits up to 100 × 20 ms for the stream to reach the server, so the Heartbeat below arrives
  // second.
  for (int i = 0; i < 100 && stalled_.peers().empty(); ++i) std::this_thread::sleep_for(20ms);
  // This Heartbeat hits the 300 ms deadline, and that also ends the stream sharing its connection
  // with ErrMoved.
  ASSERT_EQ(CodeOf(ErrOf(client_->Heartbeat(Context::Background(), {}))), StatusCode::DeadlineExceeded);
  ASSERT_EQ(recv.wait_for(5s), std::future_status::ready);
  auto ended = recv.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrMoved)) << ended.error().message();

  // This call stalls too; it only records the new connection's address, so its error is ignored.
  ErrOf(client_->Heartbeat(Context::Background(), {}));
  auto peers = stalled_.peers();
  // Arrivals in order: the stream, the stalled Heartbeat, then this one.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);  // the stream and the first call shared a connection
  EXPECT_NE(peers[1], peers[2]);
}

}  // namespace
}  // namespace tavrin::control
