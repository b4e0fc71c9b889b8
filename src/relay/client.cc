/*
 * Implements DERPClient on top of one Connection at a time, driven by an Asio loop on its own
 * thread. Connect dials and handshakes under a deadline, then installs the new connection as conn_
 * under mu_ and starts its reader, which hands packet frames to recv_. A write failure, a broken
 * reader or NetworkChanged all go through handleDisconnect, which drops conn_, sets lost_ and
 * wakes changed_. The reconnect loop in Run waits on these flags through WaitLost, Sleep and
 * TakeFreshStart. Close ends all of this once, and the destructor then stops and joins the loop.
 */
#include "relay/client.h"

#include <utility>

#include "base/catching.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "relay/frame.h"
#include "relay/handshake.h"
#include "relay/token.h"

namespace tavrin::relay {

using std::chrono::steady_clock;

namespace {

// A sending thread mostly repeats its destination; hashing the key anew would cost a digest
// context from OpenSSL for every packet.
const KeyHashBytes& DestinationHash(std::string_view nodeKey) {
  // One cache entry per thread: each change of destination rehashes. The returned reference stays
  // valid only until this thread's next call.
  thread_local bool known = false;
  thread_local std::string key;
  thread_local KeyHashBytes hash{};
  if (!known || key != nodeKey) {
    key.assign(nodeKey);
    hash = KeyHash(nodeKey);
    known = true;
  }
  return hash;
}

}  // namespace

Result<std::shared_ptr<DERPClient>> NewDERPClient(const std::string& serverAddr, const std::string& nodeKey,
                                                  const std::string& token, const crypto::Key& privateKey,
                                                  ClientTimings timings) {
  if (nodeKey.empty()) return Fail("relay: node key required");
  if (auto ok = validateKeyPair(nodeKey, privateKey); !ok) return Fail(ok.error());
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<DERPClient>(new DERPClient(serverAddr, nodeKey, token, privateKey, timings));
}

DERPClient::DERPClient(std::string serverAddr, std::string nodeKey, std::string token, const crypto::Key& privateKey,
                       ClientTimings timings)
    : serverAddr_(std::move(serverAddr)),
      nodeKey_(std::move(nodeKey)),
      privateKey_(privateKey),
      timings_(timings),
      membershipToken_(std::move(token)),
      logf_([](std::string_view line) { log::Write("[relay] " + std::string(line)); }),
      work_(ioc_.get_executor()),
      loop_([this] {
        // loop_ is declared after ioc_ and work_, so this thread starts only once both exist. The
        // work guard keeps run() from returning while no handler is queued.
        NameThisThread("relay-io");
        ioc_.run();
      }) {}

DERPClient::~DERPClient() {
  (void)Close();
  // Releasing the guard and stopping the context lets run() return so the join can finish. The
  // connection is dropped only after the loop thread is gone.
  work_.reset();
  ioc_.stop();
  loop_.join();
  conn_.reset();
}

void DERPClient::log(const std::string& line) {
  Logf logf;
  {
    MutexLock lock(mu_);
    // The callback is copied out so that it runs without mu_ held.
    logf = logf_;
  }
  if (logf) logf(line);
}

void DERPClient::SetLogger(Logf logf) {
  MutexLock lock(mu_);
  logf_ = std::move(logf);
}

void DERPClient::SetMembershipToken(const std::string& token) {
  if (token.empty()) return;
  MutexLock lock(mu_);
  membershipToken_ = token;
}

std::optional<std::chrono::system_clock::time_point> DERPClient::MembershipTokenExpiresAt() const {
  std::string token;
  {
    MutexLock lock(mu_);
    token = membershipToken_;
  }
  return MembershipTokenExpiry(token);
}

bool DERPClient::Connected() const {
  MutexLock lock(mu_);
  return conn_ != nullptr;
}

bool DERPClient::Closed() {
  MutexLock lock(mu_);
  return closed_;
}

Status DERPClient::Connect(const Context& ctx) {
  // The first connection's socket brings up the loop's poller, which needs descriptors.
  auto made = Catching([&] { return std::make_shared<Connection>(ioc_, timings_.connection); });
  if (!made) return tavrin::Fail(Errorf("relay: %v", made.error()));
  auto conn = std::move(*made);
  // Without a context deadline, the attempt gets timings_.backoff.attemptBudget.
  conn->SetDeadline(ctx.Deadline().value_or(steady_clock::now() + timings_.backoff.attemptBudget));
  // The deadline and the context's deadline strike together; either reads as the socket's timeout.
  auto onCancel = ctx.OnCancel([conn, ctx] {
    Error why = ctx.Err();
    // A context deadline reports the same "i/o timeout" text as the connection's own deadline.
    conn->Abort(Is(why, ErrDeadlineExceeded) ? Error(std::string("i/o timeout")) : why);
  });
  auto fail = [&](const Error& err) {
    ctx.RemoveCallback(onCancel);
    conn->Close();
    return tavrin::Fail(err);
  };
  if (auto ok = conn->Dial(serverAddr_, timings_.dnsServers); !ok) return fail(ok.error());
  std::string token;
  {
    MutexLock lock(mu_);
    token = membershipToken_;
  }
  if (auto ok = WriteHandshake(*conn, nodeKey_, token, privateKey_); !ok) return fail(HandshakeFailed(ok.error()));
  // The callback is removed before the connection goes live, so a later cancel cannot abort it.
  // ClearDeadline still fails if the deadline already struck.
  ctx.RemoveCallback(onCancel);
  if (auto ok = conn->ClearDeadline(); !ok) return fail(ok.error());

  std::shared_ptr<Connection> previous;
  {
    MutexLock lock(mu_);
    // Close ran during the attempt: the fresh connection is discarded, not installed.
    if (closed_) {
      conn->Close();
      return tavrin::Fail(ErrClientClosed);
    }
    previous = std::exchange(conn_, conn);
    lost_ = false;
  }
  if (previous) previous->Close();
  conn->Start({
      .frame =
          [this](const Frame& f) {
            // Frames of any other type are dropped here.
            if (f.Type == kFramePacket) recv_.Offer(f.Hash, f.Payload);
          },
      .lost = [this](Connection* c) { handleDisconnect(c); },
      .live =
          [this](const Connection* c) {
            MutexLock lock(mu_);
            // Once replaced or closed, the connection reports not live, and its keepalive stops.
            return !closed_ && conn_.get() == c;
          },
  });
  return {};
}

void DERPClient::handleDisconnect(Connection* conn) {
  std::shared_ptr<Connection> lost;
  {
    MutexLock lock(mu_);
    // Reports from a replaced connection, or repeated reports, change nothing, so one loss sets
    // lost_ once.
    if (closed_ || conn_.get() != conn) return;
    lost = std::move(conn_);
    lost_ = true;
  }
  lost->Close();
  changed_.notify_all();
}

Status DERPClient::Send(std::string_view nodeKey, std::span<const uint8_t> payload) {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail(ErrNotConnected);
  auto header = PacketHeader(DestinationHash(nodeKey), payload.size());
  if (!header) return Fail(header.error());
  if (auto ok = conn->WriteFrame(*header, payload); !ok) {
    // A failed write counts as a lost connection, so Run reconnects.
    handleDisconnect(conn.get());
    return ok;
  }
  return {};
}

void DERPClient::NetworkChanged() {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    conn = conn_;
    // freshStart_ is set before the disconnect so that a Sleep in Run wakes on it.
    freshStart_ = true;
  }
  if (conn) handleDisconnect(conn.get());
  // The notify also runs when no connection exists, to wake Sleep.
  changed_.notify_all();
}

bool DERPClient::TakeFreshStart() {
  MutexLock lock(mu_);
  return std::exchange(freshStart_, false);
}

Result<size_t> DERPClient::Receive(KeyHashBytes& from, std::span<uint8_t> out) { return recv_.Take(from, out); }

Status DERPClient::Close() {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    // A second Close returns success and does nothing.
    if (closed_) return {};
    closed_ = true;
    conn = std::move(conn_);
  }
  changed_.notify_all();
  recv_.Close();
  if (conn) conn->Close();
  return {};
}

bool DERPClient::WaitFor(const Context& ctx, steady_clock::time_point until, const std::function<bool()>& pred) {
  // The callback may run after RemoveCallback, so it must not outlive the client.
  auto wake = ctx.OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      MutexLock lock(self->mu_);
      self->changed_.notify_all();
    }
  });
  bool held = false;
  {
    MutexLock lock(mu_);
    // pred is evaluated under mu_. The wait also ends when the client closes or ctx ends.
    while (!(held = pred()) && !closed_ && !ctx.Done()) {
      if (until == steady_clock::time_point::max()) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
        // At the timeout, pred is read once more, so a change that lands just then still counts.
        held = pred();
        break;
      }
    }
  }
  ctx.RemoveCallback(wake);
  return held;
}

bool DERPClient::WaitLost(const Context& ctx) {
  bool lost = WaitFor(ctx, steady_clock::time_point::max(), [this]() REQUIRES(mu_) { return lost_; });
  if (!lost) return false;
  MutexLock lock(mu_);
  // lost_ is consumed here. A loss that ends in Close returns false.
  lost_ = false;
  return !closed_;
}

bool DERPClient::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // Sleep ends early on freshStart_ but leaves it set; TakeFreshStart clears it.
  WaitFor(ctx, steady_clock::now() + d, [this]() REQUIRES(mu_) { return freshStart_; });
  MutexLock lock(mu_);
  return !closed_ && !ctx.Done();
}

void DERPClient::Run(const Context& ctx) {
  RunConnectionLoop(ctx, *this, serverAddr_, timings_.backoff);
  (void)Close();
}

}  // namespace tavrin::relay
