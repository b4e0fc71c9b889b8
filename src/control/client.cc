/*
 * Wraps the generated ControlService stub. Unary calls go through unary, which builds a
 * ClientContext with checked metadata, a per-call deadline and a cancel hook tied to ctx.
 * StreamNetmap opens a server stream and wraps it in NetmapStream. When a unary call times out or
 * finds the server unavailable, Reconnect dials a fresh channel and swaps the shared stub under
 * mu_. It then marks the open streams registered in streams_ as moved and cancels them, so their
 * next Recv reports ErrMoved unless ctx is done. Dial builds channels with a private subchannel
 * pool so that each dial can reach a new connection.
 */
#include "control/client.h"

#include <grpcpp/grpcpp.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/status.h"

namespace tavrin::control {

const Error ErrStreamEnd = Error::Sentinel("EOF");
const Error ErrMoved = Error::Sentinel("the control channel moved to a fresh connection");

namespace {

// gRPC's rule for metadata keys, after lower-casing.
bool legalKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Only lower-case letters, digits, '-', '_' and '.' pass; keys are lower-cased before this
    // test.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// gRPC aborts the process on metadata it cannot send, so the call is refused here instead.
Result<std::shared_ptr<grpc::ClientContext>> NewCall(const CallOptions& opts) {
  auto call = std::make_shared<grpc::ClientContext>();
  for (const auto& [key, value] : opts.metadata) {
    const std::string lower = LowerASCII(key);
    if (!legalKey(lower)) return Fail(Errorf("metadata key %q cannot be sent", key));
    // Values of keys ending in "-bin" are binary and skip the printable check; all other values
    // must pass it.
    if (!lower.ends_with("-bin")) {
      if (auto ok = CheckMetadataValue(value); !ok) return Fail(Errorf("metadata %s: %w", lower, ok.error()));
    }
    // Keys are always sent in lower case.
    call->AddMetadata(lower, value);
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
  // When a property has several values, the last one is kept.
  for (const auto& v : auth->FindPropertyValues("transport_security_type")) {
    peer->transport_security.assign(v.data(), v.size());
  }
  for (const auto& v : auth->FindPropertyValues("x509_pem_cert")) {
    peer->leaf_pem.assign(v.data(), v.size());
  }
}

}  // namespace

Status CheckMetadataValue(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<uint8_t>(value[i]);
    // Only bytes 0x20 through 0x7e pass; a tab at offset 3 fails with "byte 0x09 at offset 3".
    if (b < 0x20 || b > 0x7e) {
      return Fail(Format("byte 0x%s at offset %d is not printable ASCII", HexEncode(std::span(&b, 1)), i));
    }
  }
  return {};
}

CallOptions WithBearer(std::string_view token) {
  CallOptions opts;
  // An empty token gives options with no metadata at all.
  if (!token.empty()) opts.metadata.emplace_back("authorization", "Bearer " + std::string(token));
  return opts;
}

NetmapStream::NetmapStream(const Context& ctx, std::shared_ptr<OpenCall> call,
                           std::unique_ptr<grpc::ClientReader<v1::NetmapResponse>> reader)
    : ctx_(ctx), open_(std::move(call)), call_(open_->call), reader_(std::move(reader)) {
  cancel_hook_ = CancelWith(ctx_, call_);
}

NetmapStream::~NetmapStream() {
  // The hook is removed first, so ctx cannot cancel the call after the stream is gone.
  ctx_.RemoveCallback(cancel_hook_);
  if (!end_) {
    // A stream that has not reached its end is cancelled before Finish, so Finish does not wait
    // for further messages.
    call_->TryCancel();
    reader_->Finish();
  }
}

Result<v1::NetmapResponse> NetmapStream::Recv() {
  // Once the stream has ended, every further Recv returns the same stored error.
  if (end_) return Fail(end_);
  v1::NetmapResponse map;
  if (reader_->Read(&map)) return map;
  grpc::Status status = reader_->Finish();
  // moved is set by Reconnect; when ctx itself is done, the call's status is reported instead of
  // ErrMoved.
  if (open_->moved && !ctx_.Done()) {
    end_ = ErrMoved;
  } else {
    // A clean close by the server becomes ErrStreamEnd.
    end_ = status.ok() ? ErrStreamEnd : FromStatus(status);
  }
  return Fail(end_);
}

ControlServiceClient::ControlServiceClient(Dialer dial, std::chrono::milliseconds call_timeout)
    : dial_(std::move(dial)), call_timeout_(call_timeout), stub_(v1::ControlService::NewStub(dial_())) {}

ControlServiceClient::ControlServiceClient(std::shared_ptr<grpc::Channel> channel,
                                           std::chrono::milliseconds call_timeout)
    : ControlServiceClient([channel] { return channel; }, call_timeout) {}

std::shared_ptr<v1::ControlService::Stub> ControlServiceClient::currentStub() {
  std::lock_guard lock(mu_);
  // The stub is copied under mu_, so a call in progress keeps its stub even if Reconnect replaces
  // it.
  return stub_;
}

void ControlServiceClient::Reconnect(std::string_view why) {
  log::Printf("[control] moving to a fresh connection: %s", why);
  reconnects_.fetch_add(1, std::memory_order_relaxed);
  // Dialing happens before mu_ is taken, so calls reading the stub are not held up by it.
  std::shared_ptr<v1::ControlService::Stub> fresh = v1::ControlService::NewStub(dial_());
  std::vector<std::weak_ptr<OpenCall>> streams;
  {
    std::lock_guard lock(mu_);
    stub_ = std::move(fresh);
    // streams_ is left empty; streams cancelled here are not registered again.
    streams.swap(streams_);
  }
  // Calls still on the old channel hold it; it closes with the last of them.
  for (const auto& weak : streams) {
    if (auto open = weak.lock()) {
      // moved is set before the cancel, so when the stream's Read fails, Recv already sees it.
      open->moved = true;
      open->call->TryCancel();
    }
  }
}

template <typename Resp, typename Invoke>
Result<Resp> ControlServiceClient::unary(const Context& ctx, const CallOptions& opts, Invoke invoke, bool mayMove) {
  auto made = NewCall(opts);
  if (!made) return Fail(made.error());
  std::shared_ptr<grpc::ClientContext> call = std::move(*made);
  // Each unary call gets call_timeout_ counted from now.
  call->set_deadline(std::chrono::system_clock::now() + call_timeout_);
  auto hook = CancelWith(ctx, call);
  Resp resp;
  grpc::Status status = invoke(*currentStub(), call.get(), &resp);
  // The hook is removed before returning, whether the call succeeded or not.
  ctx.RemoveCallback(hook);
  // Peer details are captured on failure as well as on success.
  Capture(*call, opts.peer);
  if (!status.ok()) {
    const auto code = status.error_code();
    // Only DEADLINE_EXCEEDED and UNAVAILABLE cause a reconnect, and never when ctx is done or
    // mayMove is false.
    if (mayMove && !ctx.Done() &&
        (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE)) {
      Reconnect(Format("a call failed: %s", status.error_message()));
    }
    return Fail(FromStatus(status));
  }
  return resp;
}

Result<v1::RegisterNodeResponse> ControlServiceClient::RegisterNode(const Context& ctx,
                                                                    const v1::RegisterNodeRequest& req,
                                                                    const CallOptions& opts) {
  return unary<v1::RegisterNodeResponse>(
      ctx, opts,
      [&](v1::ControlService::Stub& stub, grpc::ClientContext* c, v1::RegisterNodeResponse* r) {
        return stub.RegisterNode(c, req, r);
      },
      // A failed registration ends the session, and the next one dials anew.
      /*mayMove=*/false);
}

Result<v1::NetmapResponse> ControlServiceClient::GetNetmap(const Context& ctx, const v1::GetNetmapRequest& req,
                                                           const CallOptions& opts) {
  return unary<v1::NetmapResponse>(ctx, opts,
                                   [&](v1::ControlService::Stub& stub, grpc::ClientContext* c, v1::NetmapResponse* r) {
                                     return stub.GetNetmap(c, req, r);
                                   });
}

Result<std::unique_ptr<NetmapStream>> ControlServiceClient::StreamNetmap(const Context& ctx,
                                                                         const v1::StreamNetmapRequest& req,
                                                                         const CallOptions& opts) {
  auto made = NewCall(opts);
  if (!made) return Fail(made.error());
  auto open = std::make_shared<OpenCall>();
  open->call = std::move(*made);
  // A ctx that is already done cancels the call before it starts, because the cancel hook is only
  // added in NetmapStream's constructor after the stream opens.
  if (ctx.Done()) open->call->TryCancel();
  std::shared_ptr<v1::ControlService::Stub> stub;
  {
    std::lock_guard lock(mu_);
    stub = stub_;
    // Expired entries are pruned each time a stream opens, which keeps streams_ from growing.
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    // The stream is registered before the call is made, so a concurrent Reconnect still marks and
    // cancels it.
    streams_.push_back(open);
  }
  auto reader = stub->StreamNetmap(open->call.get(), req);
  Capture(*open->call, opts.peer);
  return std::make_unique<NetmapStream>(ctx, std::move(open), std::move(reader));
}

Result<v1::UpdateEndpointsResponse> ControlServiceClient::UpdateEndpoints(const Context& ctx,
                                                                          const v1::UpdateEndpointsRequest& req,
                                                                          const CallOptions& opts) {
  return unary<v1::UpdateEndpointsResponse>(
      ctx, opts, [&](v1::ControlService::Stub& stub, grpc::ClientContext* c, v1::UpdateEndpointsResponse* r) {
        return stub.UpdateEndpoints(c, req, r);
      });
}

Result<v1::HeartbeatResponse> ControlServiceClient::Heartbeat(const Context& ctx, const v1::HeartbeatRequest& req,
                                                              const CallOptions& opts) {
  return unary<v1::HeartbeatResponse>(
      ctx, opts, [&](v1::ControlService::Stub& stub, grpc::ClientContext* c, v1::HeartbeatResponse* r) {
        return stub.Heartbeat(c, req, r);
      });
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds,
                                    const std::string& tls_server_name) {
  grpc::ChannelArguments args;
  // Channels to one address otherwise share a connection, and a fresh channel would not leave
  // a dead one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The name checked in the server's certificate replaces the one taken from the address.
  if (!tls_server_name.empty()) args.SetSslTargetNameOverride(tls_server_name);
  return grpc::CreateCustomChannel(address, std::move(creds), args);
}

}  // namespace tavrin::control
