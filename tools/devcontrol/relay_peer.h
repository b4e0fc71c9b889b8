// One node's connection to the relay server: the server side of the handshake, then the
// frames it sends (forwarded through the hub) and the bounded queue of frames for it. All of it
// runs on the server's one event loop, so nothing here takes a lock.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "relay/frame.h"
#include "relay/handshake.h"
#include "relay_queue.h"

namespace tavrin::devcontrol {

class RelayPeer;

// What a connection needs of the server.
class RelayHub {
 public:
  virtual ~RelayHub() = default;
  virtual const crypto::KeyPair& ServerKey() const = 0;
  // Whether the token admits this node key and the control plane lets its node use the relay;
  // the error says why not.
  virtual Status Admit(const std::string& nodeKey, const std::string& token) const = 0;
  // Whether the control plane still lets the node with this key use the relay.
  virtual Status Allowed(const std::string& nodeKey) const = 0;
  // The authenticated connection for this hash, replacing an older one of the same node.
  virtual void Register(const std::shared_ptr<RelayPeer>& peer) = 0;
  virtual void Unregister(const RelayPeer* peer) = 0;
  virtual RelayPeer* Find(const relay::KeyHashBytes& hash) const = 0;
  // A packet of this many bytes went to its destination's queue.
  virtual void Forwarded(size_t bytes) = 0;
};

class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  RelayPeer(RelayHub& hub, boost::asio::ip::tcp::socket socket);
  void Start();
  // Queues a packet for this node, labelled with its sender; dropped when the queue is full.
  void Deliver(const relay::KeyHashBytes& from, std::span<const uint8_t> payload);
  void Close(const std::string& why);
  const relay::KeyHashBytes& hash() const { return hash_; }
  const std::string& nodeKey() const { return nodeKey_; }

 private:
  void ReadHello(size_t have);
  void CheckHello(const relay::Hello& hello);
  void ReadProof();
  void ReadFrames();
  void Forward(const relay::Frame& frame);
  void ArmKeepalive();
  void Queue(const relay::KeyHashBytes& from, std::span<const uint8_t> header, std::span<const uint8_t> payload);
  void Flush();

  RelayHub& hub_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;  // the handshake's deadline, then the keepalive
  std::string remote_;
  bool closed_ = false;
  bool registered_ = false;

  std::vector<uint8_t> hello_;
  std::array<uint8_t, relay::kResponseSize> response_{};
  std::string nodeKey_;
  relay::KeyHashBytes hash_{};
  relay::Challenge nonce_{};

  relay::FrameBuffer in_;
  // Frames for the node waiting for the socket, and those being written; the batch keeps its
  // room, so a steady flow allocates little.
  RelayQueue queue_;
  std::vector<uint8_t> inflight_;
  bool writing_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace tavrin::devcontrol
