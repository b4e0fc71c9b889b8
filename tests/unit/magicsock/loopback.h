// Test doubles around a MagicSock on loopback: a plain UDP socket standing in for a peer or a
// STUN server, a relay link under the test's control, and a receive loop that collects what
// reaches the WireGuard side.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "crypto/keys.h"
#include "magicsock/disco.h"
#include "magicsock/magic_sock.h"
#include "magicsock/relay_link.h"

namespace tavrin::magicsock::testing {

using namespace std::chrono_literals;

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A node identity: key pair and node key text.
struct Identity {
  crypto::KeyPair keys = crypto::GenerateKeyPair().value();
  std::string nodeKey = Base64Encode(keys.PublicKey);

  DiscoKey PairKey(const Identity& other) const {
    return sharedDiscoKey(keys.PrivateKey, other.keys.PublicKey).value();
  }
};

// A plain UDP socket on 127.0.0.1.
class RawSocket {
 public:
  RawSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SendTo(uint16_t port, std::span<const uint8_t> data) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  struct Datagram {
    std::vector<uint8_t> data;
    uint16_t fromPort;
  };
  // The next datagram within the timeout (0: only what is already there).
  std::optional<Datagram> Recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65535);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Datagram{std::move(buf), ntohs(sa.sin_port)};
  }

  // The next datagram that passes keep, skipping others, within the timeout.
  template <typename Pred>
  std::optional<Datagram> RecvMatching(Pred keep, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto d = Recv(left);
      if (!d) return std::nullopt;
      if (keep(*d)) return d;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline bool IsDiscoOfType(std::span<const uint8_t> d, DiscoType t) {
  auto h = parseDisco(d);
  return h && h->type == t;
}

// A relay link the test drives: what the socket layer sends is recorded, what the test
// injects is received.
class FakeRelay final : public RelayLink {
 public:
  struct Sent {
    std::string nodeKey;
    std::vector<uint8_t> payload;
  };

  Status Send(std::string_view nodeKey, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    if (!connected_) return Fail("relay: not connected");
    sent_.push_back({std::string(nodeKey), {payload.begin(), payload.end()}});
    cv_.notify_all();
    return {};
  }
  Result<size_t> Receive(KeyHashBytes& from, std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return Fail("relay: client closed");
    auto [hash, data] = std::move(inbox_.front());
    inbox_.pop_front();
    from = hash;
    size_t n = std::min(out.size(), data.size());
    std::copy_n(data.begin(), n, out.begin());
    return n;
  }
  bool Connected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }

  void SetConnected(bool up) {
    std::lock_guard lock(mu_);
    connected_ = up;
  }
  void Inject(const KeyHashBytes& from, std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    inbox_.emplace_back(from, std::move(data));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The first recorded send that passes keep, waiting up to the timeout.
  template <typename Pred>
  std::optional<Sent> WaitSent(Pred keep, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Sent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Sent& s : sent_) {
        if (keep(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = true;
  bool closed_ = false;
  std::vector<Sent> sent_;
  std::deque<std::pair<KeyHashBytes, std::vector<uint8_t>>> inbox_;
};

// Runs the WireGuard side's receive loop and keeps what arrives.
class Receiver {
 public:
  struct Item {
    std::string data;
    std::string peer;  // the endpoint's DstToString: the sender's node key
  };

  explicit Receiver(wg::ReceiveFunc fn) : fn_(std::move(fn)), thread_([this] { Run(); }) {}
  ~Receiver() { thread_.join(); }  // the owner closes the socket first

  std::optional<Item> Next(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Item it = std::move(items_.front());
    items_.pop_front();
    return it;
  }
  // The receive function's error once it stopped; null while running.
  Error Ended(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return static_cast<bool>(end_); });
    return end_;
  }

 private:
  void Run() {
    std::vector<std::vector<uint8_t>> storage(kBatchSize, std::vector<uint8_t>(65535));
    std::vector<std::span<uint8_t>> packets(storage.begin(), storage.end());
    std::vector<size_t> sizes(kBatchSize);
    std::vector<wg::EndpointPtr> eps(kBatchSize);
    for (;;) {
      auto n = fn_(packets, sizes, eps);
      std::lock_guard lock(mu_);
      if (!n) {
        end_ = n.error();
        cv_.notify_all();
        return;
      }
      for (size_t i = 0; i < *n; i++) {
        items_.push_back({std::string(packets[i].begin(), packets[i].begin() + sizes[i]), eps[i]->DstToString()});
      }
      cv_.notify_all();
    }
  }

  wg::ReceiveFunc fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  Error end_;
  std::thread thread_;
};

}  // namespace tavrin::magicsock::testing
