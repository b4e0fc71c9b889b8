// One TCP connection to the relay server, driven by the client's event loop: the handshake's
// reads and writes (made from the connecting thread, carried out on the loop), then the frame
// reader and the keepalive timer. Frames written from any thread are gathered into one buffer
// and written in batches by the loop, so a busy sender pays one system call per batch.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "lookup/host_lookup.h"
#include "relay/frame.h"
#include "relay/handshake.h"

namespace tavrin::relay {

struct ConnectionTimings {
  std::chrono::nanoseconds keepalive = std::chrono::seconds(60);
  // The connection breaks once queued frames make no progress for this long; a slow link that
  // keeps draining stays up.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(5);
};

class Connection : public HandshakeStream, public std::enable_shared_from_this<Connection> {
 public:
  struct Events {
    std::function<void(const Frame&)> frame;      // on the loop, for every frame read
    std::function<void(Connection*)> lost;        // on the loop, once the connection broke
    std::function<bool(const Connection*)> live;  // whether it is still the client's current one
  };

  Connection(boost::asio::io_context& ioc, ConnectionTimings timings);
  ~Connection() override;

  // Before Dial: the socket is closed at deadline and the pending step fails with "i/o timeout".
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // Stops the deadline; fails when it had already struck.
  Status ClearDeadline();
  // Closes with cause as the error of the pending and later steps; from any thread, repeatable.
  void Abort(const Error& cause);
  void Close();

  // Blocking steps for the connecting thread.
  // dnsServers ("addr:port,..."; empty: the system's) answer for a host name.
  Status Dial(const std::string& hostPort, const std::string& dnsServers = "");
  Status Write(std::span<const uint8_t> data) override;
  Status ReadFull(std::span<uint8_t> out) override;

  // After the handshake: starts the reader and the keepalive timer.
  void Start(Events events);
  // Queues one frame (header and payload), waiting for room while the writes make progress;
  // fails with the connection's error once it broke.
  Status WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);

 private:
  template <typename Op>
  Status RunOnLoop(Op op);
  Status StepError(const Error& err);
  void ReadMore();
  void ArmKeepalive();
  void Flush();      // on the loop
  void WriteSome();  // on the loop
  void ArmStallCheck();
  void Fail(const Error& err);
  bool Append(std::span<const uint8_t> header, std::span<const uint8_t> payload) REQUIRES(mu_);
  bool StartWriterLocked() REQUIRES(mu_);  // true when the caller must start the writer

  boost::asio::io_context& ioc_;
  ConnectionTimings timings_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<lookup::HostLookup> lookup_;          // the loop's own
  std::function<void(const Error&)> lookupDone_;       // ends Dial while the lookup runs
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer keepalive_;
  boost::asio::steady_timer writeTimer_;
  FrameBuffer in_;
  Events events_;

  Mutex mu_;
  std::condition_variable_any room_;
  Error failed_ GUARDED_BY(mu_);  // why the connection is unusable; null while it is
  bool deadlineHit_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // the loop owns inflight_
  std::chrono::steady_clock::time_point lastProgress_ GUARDED_BY(mu_);  // of the writes, while writing_
  std::vector<uint8_t> pending_ GUARDED_BY(mu_);  // frames waiting for the loop
  std::vector<uint8_t> inflight_;
  size_t written_ = 0;  // of inflight_; the loop's own
};

}  // namespace tavrin::relay
