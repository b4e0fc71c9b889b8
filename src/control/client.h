// The node's side of tavrin.v1.ControlService: one operation per method, each bound to a
// cancellation context, returning the reply or a status-carrying error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "base/context.h"
#include "base/error.h"
#include "tavrin/v1/control.grpc.pb.h"

namespace tavrin::control {

namespace v1 = ::tavrin::v1;

// What a call saw of the server it reached.
struct PeerInfo {
  std::string address;             // as gRPC names it, e.g. "ipv4:127.0.0.1:7443"
  std::string transport_security;  // gRPC's transport security type: "tls" on our channels
  std::string leaf_pem;            // the certificate the server presented, PEM; empty without TLS
};

struct CallOptions {
  // Outgoing request metadata; keys are sent in lower case.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Filled after the call (also when it failed) when set.
  PeerInfo* peer = nullptr;
};

// Options carrying "authorization: Bearer <token>"; none at all for an empty token.
CallOptions WithBearer(std::string_view token);

// Whether gRPC can send value as a text metadata value: printable ASCII only. gRPC aborts the
// process on anything else, so every call checks its metadata first.
Status CheckMetadataValue(std::string_view value);

// A server closed the network-map stream without an error.
extern const Error ErrStreamEnd;  // "EOF"
// The client moved to a fresh connection and ended the stream, to be opened again on it.
extern const Error ErrMoved;

// One open call as the client tracks it, so that moving the connection can end it.
struct OpenCall {
  std::shared_ptr<grpc::ClientContext> call;
  std::atomic<bool> moved{false};
};

class NetmapStream {
 public:
  NetmapStream(const Context& ctx, std::shared_ptr<OpenCall> call,
               std::unique_ptr<grpc::ClientReader<v1::NetmapResponse>> reader);
  ~NetmapStream();
  NetmapStream(const NetmapStream&) = delete;
  NetmapStream& operator=(const NetmapStream&) = delete;

  // The next map; ErrStreamEnd after a clean close, the call's status error otherwise.
  Result<v1::NetmapResponse> Recv();

 private:
  Context ctx_;
  Context::CallbackId cancel_hook_ = 0;
  std::shared_ptr<OpenCall> open_;
  std::shared_ptr<grpc::ClientContext> call_;
  std::unique_ptr<grpc::ClientReader<v1::NetmapResponse>> reader_;
  Error end_;
};

// How long a unary call may take. Without a bound, a call on a connection whose local
// address has vanished waits for TCP to give up (many minutes) and stalls its loop.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(10);

// Makes a channel; each call a fresh connection (see Dial).
using Dialer = std::function<std::shared_ptr<grpc::Channel>()>;

class ControlServiceClient {
 public:
  // Unary calls fail with DEADLINE_EXCEEDED after call_timeout; the network-map stream has no deadline.
  // A unary call after registration that fails with DEADLINE_EXCEEDED or UNAVAILABLE moves the
  // client to a fresh channel from dial: the connection it used may be dead without TCP knowing it yet.
  explicit ControlServiceClient(Dialer dial, std::chrono::milliseconds call_timeout = kCallTimeout);
  // On one fixed channel: moving it only ends the open streams.
  explicit ControlServiceClient(std::shared_ptr<grpc::Channel> channel,
                                std::chrono::milliseconds call_timeout = kCallTimeout);

  // Moves later calls to a fresh channel and ends the open network-map streams with ErrMoved,
  // so that they are opened again on it. why goes into the log line.
  void Reconnect(std::string_view why);
  // How often the client moved to a fresh connection.
  uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }

  Result<v1::RegisterNodeResponse> RegisterNode(const Context& ctx, const v1::RegisterNodeRequest& req,
                                                const CallOptions& opts = {});
  Result<v1::NetmapResponse> GetNetmap(const Context& ctx, const v1::GetNetmapRequest& req,
                                       const CallOptions& opts = {});
  // The request is sent and the sending side closed; errors surface on the first Recv.
  Result<std::unique_ptr<NetmapStream>> StreamNetmap(const Context& ctx, const v1::StreamNetmapRequest& req,
                                                     const CallOptions& opts = {});
  Result<v1::UpdateEndpointsResponse> UpdateEndpoints(const Context& ctx, const v1::UpdateEndpointsRequest& req,
                                                      const CallOptions& opts = {});
  Result<v1::HeartbeatResponse> Heartbeat(const Context& ctx, const v1::HeartbeatRequest& req,
                                          const CallOptions& opts = {});

 private:
  template <typename Resp, typename Invoke>
  Result<Resp> unary(const Context& ctx, const CallOptions& opts, Invoke invoke, bool mayMove = true);
  std::shared_ptr<v1::ControlService::Stub> currentStub();

  const Dialer dial_;
  const std::chrono::milliseconds call_timeout_;
  std::mutex mu_;
  std::shared_ptr<v1::ControlService::Stub> stub_;  // guarded by mu_
  std::vector<std::weak_ptr<OpenCall>> streams_;    // guarded by mu_
  std::atomic<uint64_t> reconnects_{0};
};

// A lazily connecting channel with creds (no keep-alive, no limits) and a connection of its own,
// shared with no other channel to the same address. A tls_server_name is sent in the TLS
// handshake instead of the dialled host.
std::shared_ptr<grpc::Channel> Dial(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds,
                                    const std::string& tls_server_name = "");

}  // namespace tavrin::control
