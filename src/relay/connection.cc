#include "relay/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>

#include "base/format.h"
#include "base/netip.h"
#include "lookup/host_lookup.h"

namespace tavrin::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
// Frames gathered for one write; a sender waits while this much is already queued.
constexpr size_t kBatchLimit = 256 * 1024;

// Without a bound the kernel takes megabytes of a batch at once and then reports no room until
// a third of it drained, which on a slow link looks like a stall for many seconds. With it, a
// write moves on after every 64 KiB the link took, so the stall limit sees a draining link as
// alive; bytes in flight are not limited, so a fast link keeps its speed.
void LimitUnsent(tcp::socket& socket) {
#ifdef TCP_NOTSENT_LOWAT
  using NotSentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
  error_code ignored;
  socket.set_option(NotSentLowWater(128 * 1024), ignored);
#else
  (void)socket;
#endif
}
}  // namespace

Connection::Connection(asio::io_context& ioc, ConnectionTimings timings)
    : ioc_(ioc),
      timings_(timings),
      socket_(ioc),
      deadline_(ioc),
      keepalive_(ioc),
      writeTimer_(ioc) {
  pending_.reserve(kBatchLimit + kMaxFrameSize);
  inflight_.reserve(kBatchLimit + kMaxFrameSize);
}

Connection::~Connection() = default;

namespace {
// What a step on the loop reports: an Asio error, or one of its own such as a failed lookup.
class StepDone {
 public:
  explicit StepDone(std::shared_ptr<std::promise<Error>> result) : result_(std::move(result)) {}
  void operator()(const error_code& ec) const {
    if (!ec) return result_->set_value(Error());
    result_->set_value(Error(ec == asio::error::eof ? std::string("EOF") : ec.message()));
  }
  void operator()(const Error& err) const { result_->set_value(err); }

 private:
  std::shared_ptr<std::promise<Error>> result_;
};
}  // namespace

template <typename Op>
Status Connection::RunOnLoop(Op op) {
  auto result = std::make_shared<std::promise<Error>>();
  auto done = result->get_future();
  asio::post(ioc_, [self = shared_from_this(), op = std::move(op), result]() mutable {
    {
      MutexLock lock(self->mu_);
      if (self->failed_) return result->set_value(Error(std::string("aborted")));
    }
    op(StepDone(result));
  });
  return StepError(done.get());
}

Status Connection::StepError(const Error& err) {
  MutexLock lock(mu_);
  if (failed_) return tavrin::Fail(failed_);  // the deadline or an abort explains it best
  if (err) return tavrin::Fail(err);
  return {};
}

void Connection::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  asio::post(ioc_, [self = shared_from_this(), deadline] {
    self->deadline_.expires_at(deadline);
    self->deadline_.async_wait([self](const error_code& ec) {
      if (ec) return;
      {
        MutexLock lock(self->mu_);
        self->deadlineHit_ = true;
      }
      self->Abort(Error(std::string("i/o timeout")));
    });
  });
}

Status Connection::ClearDeadline() {
  return RunOnLoop([this](auto done) {
    deadline_.cancel();
    done(error_code());
  });
}

void Connection::Abort(const Error& cause) {
  {
    MutexLock lock(mu_);
    if (!failed_) failed_ = cause;
  }
  room_.notify_all();
  asio::post(ioc_, [self = shared_from_this()] {
    error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    // A lookup waiting on a silent DNS server is dropped, not waited for.
    self->lookup_.reset();
    if (self->lookupDone_) std::exchange(self->lookupDone_, nullptr)(Error(std::string("aborted")));
    self->deadline_.cancel();
    self->keepalive_.cancel();
    self->writeTimer_.cancel();
  });
}

void Connection::Close() { Abort(Error(std::string("use of closed network connection"))); }

Status Connection::Dial(const std::string& hostPort, const std::string& dnsServers) {
  auto hp = netip::SplitHostPort(hostPort);
  if (!hp) return tavrin::Fail(Errorf("dial tcp %s: %w", hostPort, hp.error()));
  auto dialed = RunOnLoop([this, host = hp->first, port = hp->second, dnsServers](auto done) {
    lookupDone_ = [done](const Error& err) { done(err); };
    auto found = [this](lookup::LookupResult addrs) {
      auto done = std::exchange(lookupDone_, nullptr);
      if (!done) return;
      if (!addrs) return done(addrs.error());
      asio::async_connect(socket_, *addrs, [this, done](const error_code& ec, const tcp::endpoint&) {
        lookup_.reset();
        error_code ignored;
        if (!ec) socket_.set_option(tcp::no_delay(true), ignored);
        if (!ec) LimitUnsent(socket_);
        if (!ec) return done(Error());
        done(Error(ec.message()));
      });
    };
    // An address needs no lookup, and a node without a reachable DNS server still dials it.
    error_code literal;
    auto addr = asio::ip::make_address(host, literal);
    if (!literal) {
      unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
      if (n > 0 && n <= 65535) return found(std::vector<tcp::endpoint>{{addr, static_cast<uint16_t>(n)}});
    }
    auto started = lookup::HostLookup::Start(ioc_.get_executor(), host, port, dnsServers, std::move(found));
    if (!started) {
      if (auto failed = std::exchange(lookupDone_, nullptr)) failed(started.error());
      return;
    }
    lookup_ = std::move(*started);
  });
  if (!dialed) return tavrin::Fail(Errorf("dial tcp %s: %w", hostPort, dialed.error()));
  return {};
}

Status Connection::Write(std::span<const uint8_t> data) {
  return RunOnLoop([this, data](auto done) {
    asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                      [done](const error_code& ec, size_t) { done(ec); });
  });
}

Status Connection::ReadFull(std::span<uint8_t> out) {
  return RunOnLoop([this, out](auto done) {
    asio::async_read(socket_, asio::buffer(out.data(), out.size()),
                     [done](const error_code& ec, size_t) { done(ec); });
  });
}

void Connection::Start(Events events) {
  asio::post(ioc_, [self = shared_from_this(), events = std::move(events)]() mutable {
    self->events_ = std::move(events);
    self->ReadMore();
    self->ArmKeepalive();
  });
}

void Connection::ReadMore() {
  auto space = in_.Space();
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            if (ec) return self->Fail(Error(ec == asio::error::eof ? "EOF" : ec.message()));
                            self->in_.Commit(n);
                            while (auto frame = self->in_.ReadFrame()) self->events_.frame(*frame);
                            self->ReadMore();
                          });
}

void Connection::ArmKeepalive() {
  keepalive_.expires_after(timings_.keepalive);
  keepalive_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->events_.live(self.get())) return;
    FrameHeader keepalive = KeepaliveFrame();
    bool flush = false;
    {
      MutexLock lock(self->mu_);
      if (self->failed_) return;
      // With frames already queued the connection is not idle, so nothing is missed.
      if (self->Append(keepalive, {})) flush = self->StartWriterLocked();
    }
    if (flush) self->Flush();
    self->ArmKeepalive();
  });
}

bool Connection::Append(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  if (!pending_.empty() && pending_.size() + header.size() + payload.size() > kBatchLimit) return false;
  pending_.insert(pending_.end(), header.begin(), header.end());
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  return true;
}

bool Connection::StartWriterLocked() {
  if (writing_) return false;
  writing_ = true;
  // A writer that has not started yet has not stalled either.
  lastProgress_ = std::chrono::steady_clock::now();
  return true;
}

Status Connection::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  bool flush = false;
  {
    MutexLock lock(mu_);
    // The same rule as the writer's: give up only once the writes made no progress for the
    // write timeout, however long the wait for room has lasted.
    while (!failed_ && !Append(header, payload)) {
      auto stalledAt = lastProgress_ + timings_.writeTimeout;
      if (room_.wait_until(lock, stalledAt) == std::cv_status::timeout && !failed_ &&
          lastProgress_ + timings_.writeTimeout <= std::chrono::steady_clock::now()) {
        lock.unlock();
        Abort(Error(std::string("relay: write timeout")));
        lock.lock();
      }
    }
    if (failed_) return tavrin::Fail(failed_);
    flush = StartWriterLocked();
  }
  if (flush) asio::post(ioc_, [self = shared_from_this()] { self->Flush(); });
  return {};
}

void Connection::Flush() {
  {
    MutexLock lock(mu_);
    std::swap(pending_, inflight_);
    lastProgress_ = std::chrono::steady_clock::now();
  }
  written_ = 0;
  ArmStallCheck();
  WriteSome();
}

// One timer per batch rather than one per partial write: on expiry it looks at when the writes
// last moved and waits again for the rest of the time.
void Connection::ArmStallCheck() {
  std::chrono::steady_clock::time_point stalledAt;
  {
    MutexLock lock(mu_);
    stalledAt = lastProgress_ + timings_.writeTimeout;
  }
  writeTimer_.expires_at(stalledAt);
  writeTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    bool stalled = false;
    {
      MutexLock lock(self->mu_);
      if (!self->writing_ || self->failed_) return;
      stalled = self->lastProgress_ + self->timings_.writeTimeout <= std::chrono::steady_clock::now();
    }
    if (stalled) return self->Abort(Error(std::string("relay: write timeout")));
    self->ArmStallCheck();
  });
}

void Connection::WriteSome() {
  auto rest = asio::buffer(inflight_.data() + written_, inflight_.size() - written_);
  socket_.async_write_some(rest, [self = shared_from_this()](const error_code& ec, size_t n) {
    if (ec) {
      self->writeTimer_.cancel();
      return self->Fail(Error(ec.message()));
    }
    self->written_ += n;
    bool batchDone = false, next = false;
    {
      MutexLock lock(self->mu_);
      self->lastProgress_ = std::chrono::steady_clock::now();
      if (self->written_ == self->inflight_.size()) {
        batchDone = true;
        self->inflight_.clear();
        next = !self->pending_.empty();
        if (!next) self->writing_ = false;
      }
    }
    if (!batchDone) return self->WriteSome();
    self->room_.notify_all();
    if (next) return self->Flush();
    self->writeTimer_.cancel();
  });
}

void Connection::Fail(const Error& err) {
  {
    MutexLock lock(mu_);
    if (!failed_) failed_ = err;
  }
  room_.notify_all();
  error_code ignored;
  socket_.close(ignored);
  keepalive_.cancel();
  writeTimer_.cancel();
  if (events_.lost) events_.lost(this);
}

}  // namespace tavrin::relay
