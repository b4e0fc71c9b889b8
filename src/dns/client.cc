/*
 * Forwards one DNS request over UDP and waits for its reply. Each exchange runs on its own
 * io_context, which is registered in active_ so Shutdown can stop it from another thread. A timer
 * closes the socket at the deadline. Receiving is re-armed until a datagram with the request's id
 * and the QR bit arrives, and a stopped loop ends with "canceled". Exchange wraps the work so that
 * an exception, for example from running short of descriptors, becomes a failed result.
 */
#include "dns/client.h"

#include <functional>
#include <optional>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/catching.h"
#include "base/format.h"
#include "base/netip.h"
#include "dns/endpoint.h"

namespace tavrin::dns {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kMaxMessage = 65535;

// A reply is ours when it is a response with the request's id.
bool answers(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  // The request is at least 12 bytes here, because exchange checks that before sending.
  return reply.size() >= 12 && reply[0] == request[0] && reply[1] == request[1] && (reply[2] & 0x80) != 0;
}

}  // namespace

Result<std::vector<uint8_t>> Client::Exchange(std::span<const uint8_t> request, std::string_view upstream) {
  // The exchange's socket and timer need descriptors of their own; without them it fails alone.
  auto done = Catching([&] { return exchange(request, upstream); });
  if (!done) return Fail(Format("dns: exchange with %s: %v", upstream, done.error()));
  return std::move(*done);
}

Result<std::vector<uint8_t>> Client::exchange(std::span<const uint8_t> request, std::string_view upstream) {
  if (request.size() < 12) return Fail("dns: request too short");
  auto target = netip::AddrPort::Parse(upstream);
  if (!target) return Fail(Errorf("dns: upstream %q: %w", upstream, target.error()));
  const udp::endpoint to = ToEndpoint({target->addr.Unmap(), target->port});

  asio::io_context io;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return Fail("dns: client shut down");
    // Registered under the lock after the shutdown check, so a Shutdown either refuses this
    // exchange or stops its loop.
    active_.insert(&io);
  }
  // Unregisters on every return path, including early failures, before io is destroyed.
  struct Unregister {
    Client* c;
    asio::io_context* io;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->active_.erase(io);
    }
  } unregister{this, &io};

  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  // Connected, so the kernel drops datagrams from anyone but the upstream.
  if (!ec) sock.connect(to, ec);
  if (!ec) sock.send(asio::buffer(request.data(), request.size()), 0, ec);
  if (ec) return Fail(Format("dns: exchange with %s: %s", upstream, ec.message()));

  std::vector<uint8_t> buf(kMaxMessage);
  std::optional<Result<std::vector<uint8_t>>> outcome;
  asio::steady_timer deadline(io, timeout_);
  // Also runs when cancelled after a reply arrives; closing the socket then removes the last
  // pending work so io.run returns.
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (!e && !outcome) outcome = Fail(Format("dns: exchange with %s: timed out", upstream));
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  std::function<void()> receive = [&] {
    sock.async_receive(asio::buffer(buf), [&](const boost::system::error_code& e, size_t n) {
      // After the deadline fires, the aborted receive lands here and leaves the timeout result as
      // it is.
      if (outcome) return;
      if (e) {
        outcome = Fail(Format("dns: exchange with %s: %s", upstream, e.message()));
      } else if (answers(request, {buf.data(), n})) {
        outcome = std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      } else {
        // A stray datagram, such as a wrong id or a short reply, is ignored and the wait goes on
        // until the deadline.
        receive();
        return;
      }
      deadline.cancel();
    });
  };
  receive();
  io.run();
  // No outcome means io.run returned because Shutdown stopped the loop.
  if (!outcome) return Fail(Format("dns: exchange with %s: canceled", upstream));
  return std::move(*outcome);
}

void Client::Shutdown() {
  std::lock_guard lock(mu_);
  // Set before stopping loops, so exchanges that register later are refused instead of missing the
  // stop.
  shutdown_ = true;
  for (auto* io : active_) io->stop();
}

}  // namespace tavrin::dns
