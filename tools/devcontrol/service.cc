/*
 * Implements the control service RPCs. Node calls authenticate through the Store with the bearer
 * session token and the node id. Administration calls compare the bearer value against the stored
 * administrator key hash. Each handler then calls one or two Store operations and turns failures
 * into gRPC statuses with ToGrpc. RegisterNode and Heartbeat also hand out a freshly minted relay
 * token.
 */
#include "service.h"

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/status.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "grpc_status.h"
#include "relay_token.h"
#include "secret_hash.h"

namespace tavrin::devcontrol {
namespace {

// Returns the authorization value after "Bearer "; a missing header or another scheme gives an
// empty string, which SecretMatches refuses.
std::string Bearer(const grpc::ServerContextBase* ctx) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto it = ctx->client_metadata().find("authorization");
  if (it == ctx->client_metadata().end()) return "";
  std::string_view value(it->second.data(), it->second.size());
  return value.starts_with(kPrefix) ? std::string(value.substr(kPrefix.size())) : "";
}

}  // namespace

// feed_ reads *options_.metrics after options_ has taken the moved options, which works because
// options_ is declared before feed_; metrics must be set.
ControlService::ControlService(Store& store, Options options)
    : store_(store), options_(std::move(options)), feed_(store, *options_.metrics) {}

std::string ControlService::RelayToken(const std::string& node_id) const {
  // Expiry is now plus relay_token_ttl, 3600 s unless set, so a token minted at time t stops
  // verifying at t + 3600 s.
  return MintRelayToken(node_id, std::chrono::system_clock::now() + options_.relay_token_ttl,
                        crypto::AsBytes(options_.relay_secret));
}

Result<NodeRecord> ControlService::Authenticate(const grpc::ServerContextBase* ctx, const std::string& node_id) {
  return store_.Authenticate(Bearer(ctx), node_id);
}

Status ControlService::CheckAdmin(const grpc::ServerContextBase* ctx) const {
  // An empty admin_key_hash lacks the scheme prefix, so SecretMatches fails and every
  // administration call gets Unauthenticated.
  if (!SecretMatches(options_.admin_key_hash, Bearer(ctx))) {
    return Fail(StatusError(StatusCode::Unauthenticated, "administrator key required"));
  }
  return {};
}

grpc::Status ControlService::RegisterNode(grpc::ServerContext*, const v1::RegisterNodeRequest* req,
                                          v1::RegisterNodeResponse* reply) {
  // Registration takes no session token. The registrations metric counts only successful
  // registrations.
  auto reg = store_.Register(*req);
  if (!reg) return ToGrpc(reg.error());
  options_.metrics->registrations++;
  auto self = store_.NodeView(reg->node.id);
  if (!self) return ToGrpc(self.error());
  *reply->mutable_node() = std::move(*self);
  reply->set_session_token(reg->session_token);
  // Issued even while the node may not use the relay yet (awaiting approval, access restricted):
  // the client starts its relay only from the registration, and admission decides each connection.
  reply->set_relay_token(RelayToken(reg->node.id));
  reply->set_relay_access(reg->node.relay_access);
  return grpc::Status::OK;
}

grpc::Status ControlService::GetNetmap(grpc::ServerContext* ctx, const v1::GetNetmapRequest* req,
                                       v1::NetmapResponse* reply) {
  auto node = Authenticate(ctx, req->node_id());
  if (!node) return ToGrpc(node.error());
  auto map = store_.Netmap(node->id);
  if (!map) return ToGrpc(map.error());
  *reply = std::move(*map);
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* ControlService::StreamNetmap(grpc::CallbackServerContext* ctx,
                                                                         const grpc::ByteBuffer* request) {
  v1::StreamNetmapRequest req;
  // Deserialized by hand because the raw callback method receives bytes, not a parsed request.
  grpc::ByteBuffer in(*request);
  if (!grpc::SerializationTraits<v1::StreamNetmapRequest>::Deserialize(&in, &req).ok()) {
    return feed_.Open(Fail(StatusError(StatusCode::InvalidArgument, "unreadable request")), "");
  }
  return feed_.Open(Authenticate(ctx, req.node_id()), Bearer(ctx));
}

grpc::Status ControlService::UpdateEndpoints(grpc::ServerContext* ctx, const v1::UpdateEndpointsRequest* req,
                                             v1::UpdateEndpointsResponse*) {
  auto node = Authenticate(ctx, req->node_id());
  if (!node) return ToGrpc(node.error());
  return ToGrpc(store_.UpdateEndpoints(node->id, {req->endpoints().begin(), req->endpoints().end()}));
}

grpc::Status ControlService::Heartbeat(grpc::ServerContext* ctx, const v1::HeartbeatRequest* req,
                                       v1::HeartbeatResponse* reply) {
  auto node = Authenticate(ctx, req->node_id());
  if (!node) return ToGrpc(node.error());
  store_.Touch(node->id);
  log::Printf("[devcontrol] heartbeat from node %s (%s)", node->id, node->hostname);
  // A fresh token on every heartbeat keeps a client's relay token from expiring as long as it
  // heartbeats more often than relay_token_ttl.
  reply->set_relay_token(RelayToken(node->id));
  reply->set_relay_access(node->relay_access);
  return grpc::Status::OK;
}

grpc::Status ControlService::CreatePreAuthKey(grpc::ServerContext* ctx, const v1::CreatePreAuthKeyRequest* req,
                                              v1::CreatePreAuthKeyResponse* reply) {
  if (auto ok = CheckAdmin(ctx); !ok) return ToGrpc(ok);
  std::optional<Clock::time_point> expires;
  if (req->has_expiration()) {
    // TimestampToTimeT drops the nanoseconds, so the Store keeps the expiry to the second.
    expires = Clock::from_time_t(google::protobuf::util::TimeUtil::TimestampToTimeT(req->expiration()));
  }
  auto key = store_.CreateAuthKey(req->reusable(), expires);
  if (!key) return ToGrpc(key.error());
  reply->mutable_pre_auth_key()->set_key(*key);
  reply->mutable_pre_auth_key()->set_reusable(req->reusable());
  // The expiration is echoed exactly as sent, nanoseconds included, even though the Store holds it
  // to the second.
  if (req->has_expiration()) *reply->mutable_pre_auth_key()->mutable_expiration() = req->expiration();
  return grpc::Status::OK;
}

grpc::Status ControlService::ListNodes(grpc::ServerContext* ctx, const v1::ListNodesRequest*,
                                       v1::ListNodesResponse* reply) {
  if (auto ok = CheckAdmin(ctx); !ok) return ToGrpc(ok);
  for (const auto& n : store_.Nodes()) *reply->add_nodes() = NodeProto(n);
  return grpc::Status::OK;
}

grpc::Status ControlService::ApproveNode(grpc::ServerContext* ctx, const v1::ApproveNodeRequest* req,
                                         v1::ApproveNodeResponse* reply) {
  if (auto ok = CheckAdmin(ctx); !ok) return ToGrpc(ok);
  auto node = store_.Approve(req->node_id());
  if (!node) return ToGrpc(node.error());
  // Routes are approved only when some are listed; an empty list makes no ApproveRoutes call.
  if (req->approved_routes_size() > 0) {
    node = store_.ApproveRoutes(node->id, {req->approved_routes().begin(), req->approved_routes().end()});
    if (!node) return ToGrpc(node.error());
  }
  // If the view cannot be built, the call still returns OK with the node field left unset.
  if (auto self = store_.NodeView(node->id)) *reply->mutable_node() = std::move(*self);
  return grpc::Status::OK;
}

grpc::Status ControlService::SetACLPolicy(grpc::ServerContext* ctx, const v1::SetACLPolicyRequest* req,
                                          v1::SetACLPolicyResponse*) {
  if (auto ok = CheckAdmin(ctx); !ok) return ToGrpc(ok);
  // The policy is built from the enforced flag and the rules, in request order.
  return ToGrpc(store_.SetPolicy({req->enforced(), {req->rules().begin(), req->rules().end()}}));
}

}  // namespace tavrin::devcontrol
