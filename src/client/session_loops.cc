// What keeps a registration useful while the session follows the network map: heartbeats,
// endpoint reports and the relay client.
#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/daemon.h"
#include "client/progress.h"

namespace tavrin::client {

namespace {

// Both periods feed nextTick. A loop started at t0 wakes at t0+30s, t0+60s and so on for
// heartbeats, and every 20s for endpoint reports.
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
constexpr auto kEndpointRefreshPeriod = std::chrono::seconds(20);

// Waits one period of a fixed ticker that started at start; false when ctx ended first.
bool nextTick(const Context& ctx, std::chrono::steady_clock::time_point& next, std::chrono::nanoseconds period) {
  // next advances from the previous tick, not from now, so a heartbeat that took 5s does not push
  // later ticks back.
  next += period;
  auto wait = next - std::chrono::steady_clock::now();
  if (wait < std::chrono::nanoseconds::zero()) {
    // A late tick is not made up for, as a ticker drops the ones a slow receiver missed.
    next = std::chrono::steady_clock::now();
    wait = std::chrono::nanoseconds::zero();
  }
  // ctx.WaitFor returns true when ctx ended, so true from nextTick means a tick arrived.
  return !ctx.WaitFor(wait);
}

}  // namespace

// Each tick sends this node's ID. An expired key or an invalid token ends the session and stops
// the loop. Pending approval is retried silently, and any other failure is logged and the loop
// goes on.
void Daemon::heartbeatLoop(const Context& ctx, control::ControlServiceClient& stub) {
  auto next = std::chrono::steady_clock::now();
  while (nextTick(ctx, next, kHeartbeatPeriod)) {
    v1::HeartbeatRequest req;
    {
      // The lock is held only to copy nodeID; the RPC runs without it.
      ReaderMutexLock lock(mu);
      req.set_node_id(nodeID);
    }
    auto reply = stub.Heartbeat(ctx, req, authed());
    if (reply) {
      applyHeartbeat(*reply);
      continue;
    }
    const Error& err = reply.error();
    // After ctx ends, a failed RPC is expected, so it is not classified. The next nextTick call
    // sees ctx ended and exits.
    if (ctx.Done()) continue;
    if (IsNodeKeyExpired(err)) {
      endSession(errKeyExpired);
      return;
    }
    if (isSessionInvalid(err)) {
      endSession(errSessionInvalid);
      return;
    }
    if (IsPendingApproval(err)) continue;
    log::Printf("Failed to send heartbeat: %v", err);
  }
}

// An unspecified relay_access leaves relayRestrictedByPolicy as it was. derp is copied under the
// lock and the token is set outside it, and only when the reply carries one.
void Daemon::applyHeartbeat(const v1::HeartbeatResponse& reply) {
  std::shared_ptr<RelayClient> relay;
  {
    MutexLock lock(mu);
    if (reply.relay_access() != v1::RELAY_ACCESS_UNSPECIFIED) {
      relayRestrictedByPolicy = reply.relay_access() == v1::RELAY_ACCESS_RESTRICTED_BY_POLICY;
    }
    relay = derp;
  }
  if (relay && !reply.relay_token().empty()) relay->SetMembershipToken(reply.relay_token());
}

// Runs at most one report at a time. A call made while one is running only marks the endpoints
// stale. The running call then does one more pass, so three overlapping calls produce two passes,
// not three.
void Daemon::reportEndpoints(const Context& ctx, control::ControlServiceClient& stub) {
  {
    MutexLock lock(mu);
    if (reportingEndpoints) {
      endpointsStale = true;
      return;
    }
    reportingEndpoints = true;
  }
  // Two reports in flight could land in either order, the older one last.
  for (;;) {
    reportEndpointsOnce(ctx, stub);
    MutexLock lock(mu);
    if (!endpointsStale || ctx.Done()) {
      // Both flags are cleared under the same lock, so the next call starts a fresh run.
      reportingEndpoints = endpointsStale = false;
      return;
    }
    endpointsStale = false;
  }
}

// Sorting makes a reordered list compare equal to the last one. The list is remembered before the
// RPC. On failure it is forgotten, so the next tick sends the same endpoints again.
void Daemon::reportEndpointsOnce(const Context& ctx, control::ControlServiceClient& stub) {
  std::shared_ptr<SocketLayer> socket;
  {
    ReaderMutexLock lock(mu);
    socket = sock;
  }
  if (!socket) return;
  std::vector<std::string> endpoints = socket->LocalEndpoints();
  if (endpoints.empty()) {
    log::Printf("[daemon] no reachable local address to advertise yet");
    return;
  }
  std::sort(endpoints.begin(), endpoints.end());
  std::string id;
  {
    MutexLock lock(mu);
    // The comparison and the update happen under one lock.
    if (endpoints == lastReported) return;
    lastReported = endpoints;
    id = nodeID;
  }
  // Without a node ID nothing is sent.
  if (id.empty()) return;

  v1::UpdateEndpointsRequest req;
  req.set_node_id(id);
  for (const auto& e : endpoints) req.add_endpoints(e);
  auto reply = stub.UpdateEndpoints(ctx, req, authed());
  if (!reply) {
    if (!ctx.Done() && !IsPendingApproval(reply.error())) {
      log::Printf("[daemon] failed to report endpoints: %v", reply.error());
    }
    MutexLock lock(mu);
    lastReported.clear();
    return;
  }
  progressf("Reported endpoints: %v\n", endpoints);
}

// Also repeats the report periodically; an unchanged list returns before any RPC is made.
void Daemon::endpointRefreshLoop(const Context& ctx, control::ControlServiceClient& stub) {
  auto next = std::chrono::steady_clock::now();
  while (nextTick(ctx, next, kEndpointRefreshPeriod)) reportEndpoints(ctx, stub);
}

// Fails when the build supplies no relay factory. The relay is stored as derp under the lock, then
// handed to the socket outside it. If there is no socket yet, only derp holds the relay.
Status Daemon::startRelay(const std::string& key, const std::string& relayToken,
                          const PrivateKey& privateKey) {
  if (!hooks.parts.newRelay) return Fail(std::string("relay client not available in this build"));
  auto relay = hooks.parts.newRelay(cfg.RelayAddr, key, relayToken, privateKey);
  if (!relay) return Fail(relay.error());
  std::shared_ptr<SocketLayer> socket;
  {
    MutexLock lock(mu);
    derp = *relay;
    socket = sock;
  }
  if (socket) socket->SetRelay(*relay);
  progressf("Relay: %s (connecting)\n", cfg.RelayAddr);
  return {};
}

}  // namespace tavrin::client
