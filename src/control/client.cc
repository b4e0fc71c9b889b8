#include "control/client.h"

#include <grpcpp/grpcpp.h>

#include "base/strings.h"
#include "control/status.h"

namespace tavrin::control {

const Error ErrStreamEnd = Error::Sentinel("EOF");

namespace {

std::shared_ptr<grpc::ClientContext> NewCall(const CallOptions& opts) {
  auto call = std::make_shared<grpc::ClientContext>();
  for (const auto& [key, value] : opts.metadata) {
    // gRPC aborts the process on an upper-case key.
    call->AddMetadata(LowerASCII(key), value);
  }
  return call;
}

// The call is cancelled when ctx is; the hook holds the call alive, so a late firing is harmless.
Context::CallbackId CancelWith(const Context& ctx, const std::shared_ptr<grpc::ClientContext>& call) {
  return ctx.OnCancel([call] { call->TryCancel(); });
}

void Capture(const grpc::ClientContext& call, PeerInfo* peer) {
  if (!peer) return;
  *peer = PeerInfo{};
  peer->address = call.peer();
  auto auth = call.auth_context();
  if (!auth) return;
  for (const auto& v : auth->FindPropertyValues("transport_security_type")) {
    peer->transport_security.assign(v.data(), v.size());
  }
  for (const auto& v : auth->FindPropertyValues("x509_pem_cert")) {
    peer->leaf_pem.assign(v.data(), v.size());
  }
}

template <typename Resp, typename Invoke>
Result<Resp> Unary(const Context& ctx, const CallOptions& opts, std::chrono::milliseconds timeout, Invoke invoke) {
  auto call = NewCall(opts);
  call->set_deadline(std::chrono::system_clock::now() + timeout);
  auto hook = CancelWith(ctx, call);
  Resp resp;
  grpc::Status status = invoke(call.get(), &resp);
  ctx.RemoveCallback(hook);
  Capture(*call, opts.peer);
  if (!status.ok()) return Fail(FromStatus(status));
  return resp;
}

}  // namespace

CallOptions WithBearer(std::string_view token) {
  CallOptions opts;
  if (!token.empty()) opts.metadata.emplace_back("authorization", "Bearer " + std::string(token));
  return opts;
}

NetmapStream::NetmapStream(const Context& ctx, std::shared_ptr<grpc::ClientContext> call,
                           std::unique_ptr<grpc::ClientReader<v1::NetmapResponse>> reader)
    : ctx_(ctx), call_(std::move(call)), reader_(std::move(reader)) {
  cancel_hook_ = CancelWith(ctx_, call_);
}

NetmapStream::~NetmapStream() {
  ctx_.RemoveCallback(cancel_hook_);
  if (!end_) {
    call_->TryCancel();
    reader_->Finish();
  }
}

Result<v1::NetmapResponse> NetmapStream::Recv() {
  if (end_) return Fail(end_);
  v1::NetmapResponse map;
  if (reader_->Read(&map)) return map;
  grpc::Status status = reader_->Finish();
  end_ = status.ok() ? ErrStreamEnd : FromStatus(status);
  return Fail(end_);
}

ControlServiceClient::ControlServiceClient(std::shared_ptr<grpc::Channel> channel,
                                           std::chrono::milliseconds call_timeout)
    : stub_(v1::ControlService::NewStub(std::move(channel))), call_timeout_(call_timeout) {}

Result<v1::RegisterNodeResponse> ControlServiceClient::RegisterNode(const Context& ctx,
                                                                    const v1::RegisterNodeRequest& req,
                                                                    const CallOptions& opts) {
  return Unary<v1::RegisterNodeResponse>(ctx, opts, call_timeout_,
                                         [&](grpc::ClientContext* c, v1::RegisterNodeResponse* r) {
                                           return stub_->RegisterNode(c, req, r);
                                         });
}

Result<v1::NetmapResponse> ControlServiceClient::GetNetmap(const Context& ctx, const v1::GetNetmapRequest& req,
                                                           const CallOptions& opts) {
  return Unary<v1::NetmapResponse>(ctx, opts, call_timeout_, [&](grpc::ClientContext* c, v1::NetmapResponse* r) {
    return stub_->GetNetmap(c, req, r);
  });
}

Result<std::unique_ptr<NetmapStream>> ControlServiceClient::StreamNetmap(const Context& ctx,
                                                                         const v1::StreamNetmapRequest& req,
                                                                         const CallOptions& opts) {
  auto call = NewCall(opts);
  if (ctx.Done()) call->TryCancel();
  auto reader = stub_->StreamNetmap(call.get(), req);
  Capture(*call, opts.peer);
  return std::make_unique<NetmapStream>(ctx, std::move(call), std::move(reader));
}

Result<v1::UpdateEndpointsResponse> ControlServiceClient::UpdateEndpoints(const Context& ctx,
                                                                          const v1::UpdateEndpointsRequest& req,
                                                                          const CallOptions& opts) {
  return Unary<v1::UpdateEndpointsResponse>(ctx, opts, call_timeout_,
                                            [&](grpc::ClientContext* c, v1::UpdateEndpointsResponse* r) {
                                              return stub_->UpdateEndpoints(c, req, r);
                                            });
}

Result<v1::HeartbeatResponse> ControlServiceClient::Heartbeat(const Context& ctx, const v1::HeartbeatRequest& req,
                                                              const CallOptions& opts) {
  return Unary<v1::HeartbeatResponse>(ctx, opts, call_timeout_, [&](grpc::ClientContext* c, v1::HeartbeatResponse* r) {
    return stub_->Heartbeat(c, req, r);
  });
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds,
                                    const std::string& tls_server_name) {
  if (tls_server_name.empty()) return grpc::CreateChannel(address, std::move(creds));
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(tls_server_name);
  return grpc::CreateCustomChannel(address, std::move(creds), args);
}

}  // namespace tavrin::control
