/*
 * Runs the server side of one node's relay connection. A hello is read piece by piece and checked
 * by the hub, then a challenge is sent and the node's proof of its key verified; only then is the
 * peer registered and its frames read. Every asynchronous handler holds a shared_ptr to the peer,
 * so it lives while any operation is pending. Handlers check closed_ because Close may run between
 * callbacks. Frames the node sends go to the destination peer's queue, and frames for this node
 * are written in batches, one write at a time, with a keepalive queued every minute.
 */
#include "relay_peer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace tavrin::devcontrol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kKeepalive = std::chrono::seconds(60);
// Frames waiting for a slow node beyond this are dropped, so it never holds up its senders.
constexpr size_t kQueueLimit = 1 << 20;
// Bytes taken from the queue per write. Take adds whole frames, so a batch may exceed this by part
// of one frame.
constexpr size_t kBatch = 256 * 1024;
constexpr size_t kMaxHello = 4 + 1 + 2 + relay::kMaxKeyLength + 2 + relay::kMaxTokenLength;
}  // namespace

RelayPeer::RelayPeer(RelayHub& hub, asio::ip::tcp::socket socket)
    : hub_(hub), socket_(std::move(socket)), timer_(socket_.get_executor()), in_(), queue_(kQueueLimit) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  // Taken once, for log lines; a socket whose peer is already gone logs as unknown.
  remote_ = ec ? "unknown" : Format("%s:%d", ep.address().to_string(), ep.port());
  // Sized once to the largest hello, so ReadHello reads into it without ever growing it.
  hello_.resize(kMaxHello);
}

void RelayPeer::Start() {
  // Only latency depends on it; a connection that refuses it is served all the same.
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Closes the peer if the handshake does not finish in time. ReadProof cancels it on success, and
  // a cancelled wait sees an error and does nothing.
  timer_.expires_after(kHandshakeTimeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->Close("handshake timed out");
  });
  ReadHello(0);
}

// Only the first call logs, unregisters and closes. Pending reads and writes then finish with
// errors, and their handlers either ignore them or call this again, which returns at once.
void RelayPeer::Close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  if (registered_) {
    hub_.Unregister(this);
    log::Printf("[devcontrol] relay: %s (%s) left: %s (%d packets for it dropped)", nodeKey_.substr(0, 8), remote_, why,
                dropped_);
  } else {
    log::Printf("[devcontrol] relay: refused %s: %s", remote_, why);
  }
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

void RelayPeer::ReadHello(size_t have) {
  // Passes the parser everything read so far. It either fails, returns the whole hello, or gives
  // the total size it needs, and exactly the missing bytes are read before trying again.
  auto parsed = relay::ParseHello(std::span<const uint8_t>(hello_.data(), have));
  if (!parsed) return Close(parsed.error().message());
  if (parsed->hello) return CheckHello(*parsed->hello);
  // Exactly what the parser needs next: the node sends nothing more before the challenge.
  asio::async_read(socket_, asio::buffer(hello_.data() + have, parsed->NeedBytes - have),
                   [self = shared_from_this(), need = parsed->NeedBytes](const error_code& ec, size_t) {
                     if (ec) return self->Close("hello: " + ec.message());
                     self->ReadHello(need);
                   });
}

void RelayPeer::CheckHello(const relay::Hello& hello) {
  if (auto ok = hub_.Admit(hello.NodeKey, hello.Token); !ok) return Close(ok.error().message());
  nodeKey_ = hello.NodeKey;
  hash_ = relay::KeyHash(nodeKey_);
  if (auto ok = crypto::RandomBytes(nonce_); !ok) return Close(ok.error().message());
  // The nonce is fresh for each connection. The challenge buffer is shared with the write handler,
  // so it stays alive until the write completes.
  auto challenge = std::make_shared<std::array<uint8_t, relay::kChallengeSize>>(
      relay::EncodeChallenge(hub_.ServerKey().PublicKey, nonce_));
  asio::async_write(socket_, asio::buffer(*challenge),
                    [self = shared_from_this(), challenge](const error_code& ec, size_t) {
                      if (ec) return self->Close("challenge: " + ec.message());
                      self->ReadProof();
                    });
}

void RelayPeer::ReadProof() {
  // Reads exactly response_'s fixed size before parsing.
  asio::async_read(socket_, asio::buffer(response_), [self = shared_from_this()](const error_code& ec, size_t) {
    if (ec) return self->Close("proof: " + ec.message());
    auto proof = relay::ParseResponse(self->response_);
    if (!proof) return self->Close(proof.error().message());
    auto nodePublic = crypto::ParseBase64Key(self->nodeKey_);
    if (!nodePublic) return self->Close("node key: " + nodePublic.error().message());
    // The proof is checked by deriving the X25519 secret from the server's private key and the
    // node's public key. What the node should have sent is recomputed from it and compared in
    // constant time.
    auto secret = crypto::X25519(self->hub_.ServerKey().PrivateKey, *nodePublic);
    if (!secret) return self->Close("node key proof: " + secret.error().message());
    relay::Proof want = relay::ProofFromSecret(*secret, self->nodeKey_, self->hub_.ServerKey().PublicKey, self->nonce_);
    if (!crypto::ConstantTimeEqual(want, *proof)) return self->Close("node key proof does not verify");
    // The control plane may have changed its mind since the hello.
    if (auto ok = self->hub_.Allowed(self->nodeKey_); !ok) return self->Close(ok.error().message());
    // Ends the handshake deadline; the same timer then serves the keepalive.
    self->timer_.cancel();
    self->registered_ = true;
    self->hub_.Register(self);
    log::Printf("[devcontrol] relay: %s (%s) connected", self->nodeKey_.substr(0, 8), self->remote_);
    self->ReadFrames();
    self->ArmKeepalive();
  });
}

void RelayPeer::ReadFrames() {
  // Each read commits its bytes, forwards every complete frame and reads again. A partial frame
  // waits in in_ for the rest.
  auto space = in_.Space();
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            // A read that finishes after Close is ignored.
                            if (self->closed_) return;
                            if (ec) return self->Close(ec == asio::error::eof ? "closed by the node" : ec.message());
                            self->in_.Commit(n);
                            while (auto frame = self->in_.ReadFrame()) self->Forward(*frame);
                            self->ReadFrames();
                          });
}

void RelayPeer::Forward(const relay::Frame& frame) {
  if (frame.Type != relay::kFramePacket) return;  // keepalives and unknown types end here
  // A packet for a destination not connected here is dropped without a count. Only delivered
  // packets reach Forwarded.
  if (RelayPeer* to = hub_.Find(frame.Hash)) {
    to->Deliver(hash_, frame.Payload);
    hub_.Forwarded(frame.Payload.size());
  }
}

void RelayPeer::Deliver(const relay::KeyHashBytes& from, std::span<const uint8_t> payload) {
  auto header = relay::PacketHeader(from, payload.size());
  // A payload the header cannot describe is counted as dropped instead of queued.
  if (!header) {
    ++dropped_;
    return;
  }
  Queue(from, *header, payload);
}

void RelayPeer::Queue(const relay::KeyHashBytes& from, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload) {
  if (closed_) {
    ++dropped_;
    return;
  }
  // Push reports how many frames it dropped to make room. If no write is in flight, this starts
  // one.
  dropped_ += queue_.Push(from, header, payload);
  if (!writing_) Flush();
}

void RelayPeer::Flush() {
  // inflight_ keeps its capacity across batches. While writing_ is true, async_write is using it,
  // so Queue leaves it alone; each completion takes the next batch until the queue is empty.
  inflight_.clear();
  queue_.Take(inflight_, kBatch);
  if (inflight_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(inflight_), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->Close("write: " + ec.message());
    self->Flush();
  });
}

void RelayPeer::ArmKeepalive() {
  timer_.expires_after(kKeepalive);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) return;
    relay::FrameHeader keepalive = relay::KeepaliveFrame();
    // Keepalives go through the same queue as packets, under a default-constructed sender value,
    // so they take their turn behind queued frames. The timer is rearmed after each one until
    // Close cancels it.
    self->Queue(relay::KeyHashBytes{}, keepalive, {});
    self->ArmKeepalive();
  });
}

}  // namespace tavrin::devcontrol
