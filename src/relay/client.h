// DERPClient: one authenticated TCP connection to the mesh's relay server, turned into a packet
// pipe addressed by node key. It reconnects by itself (Run), keeps the connection alive and
// logs the state changes an operator needs to see, each line prefixed "[relay] ".
//
// Threads: Run's caller, and one event-loop thread per client that carries the connection's
// reader, keepalive timer and batched writes. Send may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "crypto/keys.h"
#include "magicsock/relay_link.h"
#include "relay/connection.h"
#include "relay/errors.h"
#include "relay/reconnect.h"
#include "relay/recv_queue.h"

namespace tavrin::relay {

using Logf = std::function<void(std::string_view line)>;

struct ClientTimings {
  Backoff backoff;
  ConnectionTimings connection;
  // Who answers for the relay's host name ("addr:port,..."); empty: the system's servers.
  std::string dnsServers;
};

class DERPClient final : public magicsock::RelayLink,
                         public std::enable_shared_from_this<DERPClient>,
                         private ReconnectHost {
 public:
  ~DERPClient() override;

  // The connection loop; returns when ctx ends or the client is closed, and closes the client.
  void Run(const Context& ctx);
  // One attempt: dial, handshake, and make the connection current. Dial and handshake end at
  // ctx's deadline, or after 10 seconds without one.
  Status Connect(const Context& ctx) override;

  Status Send(std::string_view nodeKey, std::span<const uint8_t> payload) override;
  Result<size_t> Receive(KeyHashBytes& from, std::span<uint8_t> out) override;
  bool Connected() const override;
  uint64_t Recoveries() const { return recoveries_.load(); }
  Status Close();
  // The host's network changed: the connection may run from an address the host no longer
  // has, which TCP notices only after minutes, so drop it and let Run connect afresh.
  void NetworkChanged();

  // For the next handshake; an empty token is ignored.
  void SetMembershipToken(const std::string& token);
  std::optional<std::chrono::system_clock::time_point> MembershipTokenExpiresAt() const;
  // Receives lines without the "[relay] " prefix; nullptr: no lines.
  void SetLogger(Logf logf);

 private:
  friend Result<std::shared_ptr<DERPClient>> NewDERPClient(const std::string&, const std::string&, const std::string&,
                                                           const crypto::Key&, ClientTimings);
  DERPClient(std::string serverAddr, std::string nodeKey, std::string token, const crypto::Key& privateKey,
             ClientTimings timings);

  void handleDisconnect(Connection* conn);
  void log(const std::string& line);

  // ReconnectHost
  bool WaitLost(const Context& ctx) override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) override { return jitter(d); }
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  bool Closed() override;
  std::optional<WallTime> TokenExpiry() override { return MembershipTokenExpiresAt(); }
  void Recovered() override { recoveries_.fetch_add(1); }
  void Log(const std::string& line) override { log(line); }
  bool TakeFreshStart() override;
  // Waits until pred (under mu_) holds, ctx ends or until; true when pred held.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::time_point until, const std::function<bool()>& pred);

  const std::string serverAddr_;
  const std::string nodeKey_;
  const crypto::Key privateKey_;
  const ClientTimings timings_;

  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::string membershipToken_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> conn_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool lost_ GUARDED_BY(mu_) = false;  // the current connection was lost and Run has not seen it yet
  bool freshStart_ GUARDED_BY(mu_) = false;  // the network changed since Run last asked
  Logf logf_ GUARDED_BY(mu_);

  RecvQueue recv_;
  std::atomic<uint64_t> recoveries_{0};

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::jthread loop_;
};

// An empty node key fails with "relay: node key required"; the key pair is checked.
Result<std::shared_ptr<DERPClient>> NewDERPClient(const std::string& serverAddr, const std::string& nodeKey,
                                                  const std::string& token, const crypto::Key& privateKey,
                                                  ClientTimings timings = {});

}  // namespace tavrin::relay
