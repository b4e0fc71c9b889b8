// tavrin.v1.ControlService over the Store: the node calls with their session tokens, and
// the administration calls for holders of the administrator key.
#pragma once

#include <chrono>
#include <string>

#include "map_streams.h"
#include "metrics.h"
#include "store.h"
#include "tavrin/v1/control.grpc.pb.h"

namespace tavrin::devcontrol {

// Map streams take the callback API (see map_streams.h); the other calls are served from gRPC's
// thread pool.
class ControlService final
    : public v1::ControlService::WithRawCallbackMethod_StreamNetmap<v1::ControlService::Service> {
 public:
  struct Options {
    std::string relay_secret;
    std::chrono::seconds relay_token_ttl{3600};
    std::string admin_key_hash;  // secret_hash.h's form; empty: administration calls are refused
    Metrics* metrics = nullptr;  // required
  };
  ControlService(Store& store, Options options);

  grpc::Status RegisterNode(grpc::ServerContext*, const v1::RegisterNodeRequest*, v1::RegisterNodeResponse*) override;
  grpc::Status GetNetmap(grpc::ServerContext*, const v1::GetNetmapRequest*, v1::NetmapResponse*) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamNetmap(grpc::CallbackServerContext*,
                                                           const grpc::ByteBuffer* request) override;
  grpc::Status UpdateEndpoints(grpc::ServerContext*, const v1::UpdateEndpointsRequest*,
                               v1::UpdateEndpointsResponse*) override;
  grpc::Status Heartbeat(grpc::ServerContext*, const v1::HeartbeatRequest*, v1::HeartbeatResponse*) override;

  grpc::Status CreatePreAuthKey(grpc::ServerContext*, const v1::CreatePreAuthKeyRequest*,
                                v1::CreatePreAuthKeyResponse*) override;
  grpc::Status ListNodes(grpc::ServerContext*, const v1::ListNodesRequest*, v1::ListNodesResponse*) override;
  grpc::Status ApproveNode(grpc::ServerContext*, const v1::ApproveNodeRequest*, v1::ApproveNodeResponse*) override;
  grpc::Status SetACLPolicy(grpc::ServerContext*, const v1::SetACLPolicyRequest*, v1::SetACLPolicyResponse*) override;

 private:
  Result<NodeRecord> Authenticate(const grpc::ServerContextBase* ctx, const std::string& node_id);
  Status CheckAdmin(const grpc::ServerContextBase* ctx) const;
  std::string RelayToken(const std::string& node_id) const;

  Store& store_;
  Options options_;
  MapFeed feed_;
};

}  // namespace tavrin::devcontrol
