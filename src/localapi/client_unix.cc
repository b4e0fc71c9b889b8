#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <thread>

#include "base/format.h"
#include "localapi/client.h"
#include "localapi/error_text.h"
#include "localapi/exchange.h"

namespace tavrin::localapi {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// A full listen backlog answers a non-blocking connect with EAGAIN, and a connect left to
// Asio then waits for the socket to turn writable, which an unconnected Unix socket already
// is: it would call the dial done and the first write would fail. So the connect is retried
// here until the daemon takes the connection or the dial limit passes.
boost::system::error_code connectWithin(local::socket& sock, const std::string& path, Clock::duration limit) {
  boost::system::error_code ec;
  // Asio throws for a path the socket address cannot hold, and the path comes from outside.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return make_error_code(boost::system::errc::filename_too_long);
  const local::endpoint ep(path);
  sock.open(local(), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return ec;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) break;
    ec.assign(errno, boost::system::system_category());
    if (ec.value() != EAGAIN) return ec;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return ec;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
  }
  // The exchange after the dial blocks as it always has.
  sock.non_blocking(false, ec);
  return ec;
}

}  // namespace

Result<ClientReply> Call(const std::string& path, const std::string& method, const std::string& target,
                         const std::string& body, std::chrono::steady_clock::duration dialTimeout) {
  auto describe = [&](std::string_view op, const boost::system::error_code& ec) {
    return Errorf("%s unix %s: %s", std::string(op), path, ErrorText(ec));
  };
  asio::io_context ioc;
  local::socket sock(ioc);
  if (auto ec = connectWithin(sock, path, dialTimeout)) return Fail(describe("dial", ec));
  return Exchange(sock, method, target, body, describe);
}

}  // namespace tavrin::localapi
