#include "relay/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "base/format.h"
#include "base/netip.h"

namespace tavrin::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
// Frames gathered for one write; a sender waits while this much is already queued.
constexpr size_t kBatchLimit = 256 * 1024;
}  // namespace

Connection::Connection(asio::io_context& ioc, ConnectionTimings timings)
    : ioc_(ioc),
      timings_(timings),
      socket_(ioc),
      resolver_(ioc),
      deadline_(ioc),
      keepalive_(ioc),
      writeTimer_(ioc) {
  pending_.reserve(kBatchLimit + kMaxFrameSize);
  inflight_.reserve(kBatchLimit + kMaxFrameSize);
}

Connection::~Connection() = default;

template <typename Op>
Status Connection::RunOnLoop(Op op) {
  auto result = std::make_shared<std::promise<error_code>>();
  auto done = result->get_future();
  asio::post(ioc_, [self = shared_from_this(), op = std::move(op), result]() mutable {
    {
      MutexLock lock(self->mu_);
      if (self->failed_) return result->set_value(asio::error::operation_aborted);
    }
    op([result](const error_code& ec) { result->set_value(ec); });
  });
  return StepError(done.get());
}

Status Connection::StepError(const error_code& ec) {
  MutexLock lock(mu_);
  if (failed_) return tavrin::Fail(failed_);  // the deadline or an abort explains it best
  if (ec == asio::error::eof) return tavrin::Fail(std::string("EOF"));
  if (ec) return tavrin::Fail(ec.message());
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
    self->resolver_.cancel();
    self->deadline_.cancel();
    self->keepalive_.cancel();
    self->writeTimer_.cancel();
  });
}

void Connection::Close() { Abort(Error(std::string("use of closed network connection"))); }

Status Connection::Dial(const std::string& hostPort) {
  auto hp = netip::SplitHostPort(hostPort);
  if (!hp) return tavrin::Fail(Errorf("dial tcp %s: %w", hostPort, hp.error()));
  auto dialed = RunOnLoop([this, host = hp->first, port = hp->second](auto done) {
    resolver_.async_resolve(host, port, [this, done](const error_code& ec, const tcp::resolver::results_type& found) {
      if (ec) return done(ec);
      asio::async_connect(socket_, found, [this, done](const error_code& ec, const tcp::endpoint&) {
        error_code ignored;
        if (!ec) socket_.set_option(tcp::no_delay(true), ignored);
        done(ec);
      });
    });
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
      if (self->Append(keepalive, {}) && !self->writing_) flush = self->writing_ = true;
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

Status Connection::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  bool flush = false;
  {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timings_.writeTimeout;
    bool appended = false;
    while (!failed_ && !(appended = Append(header, payload))) {
      if (room_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (!failed_ && !(appended = Append(header, payload))) return tavrin::Fail(std::string("relay: write timeout"));
        break;
      }
    }
    if (!appended) return tavrin::Fail(failed_);
    if (!writing_) flush = writing_ = true;
  }
  if (flush) asio::post(ioc_, [self = shared_from_this()] { self->Flush(); });
  return {};
}

void Connection::Flush() {
  {
    MutexLock lock(mu_);
    std::swap(pending_, inflight_);
  }
  writeTimer_.expires_after(timings_.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->Abort(Error(std::string("relay: write timeout")));
  });
  asio::async_write(socket_, asio::buffer(inflight_), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writeTimer_.cancel();
    bool more = false;
    {
      MutexLock lock(self->mu_);
      self->inflight_.clear();
      more = !ec && !self->pending_.empty();
      if (!more) self->writing_ = false;
    }
    self->room_.notify_all();
    if (ec) return self->Fail(Error(ec.message()));
    if (more) self->Flush();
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
