// Connections that say nothing, from chosen loopback addresses, and which of them a server has
// closed: for listeners that cap such connections.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace tavrin::testing {

// A connection to server ("host:port") from source (a loopback address) that never speaks.
inline boost::asio::ip::tcp::socket Silent(boost::asio::io_context& io, const std::string& server,
                                           const std::string& source) {
  using tcp = boost::asio::ip::tcp;
  const auto colon = server.rfind(':');
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
  s.connect(tcp::endpoint(boost::asio::ip::make_address(server.substr(0, colon)),
                          static_cast<uint16_t>(std::stoi(server.substr(colon + 1)))));
  return s;
}

// How many of socks the server has closed: they read as ended at once.
inline int ClosedByServer(std::vector<boost::asio::ip::tcp::socket>& socks) {
  int closed = 0;
  for (auto& s : socks) {
    pollfd p{s.native_handle(), POLLIN, 0};
    closed += ::poll(&p, 1, 0) == 1 ? 1 : 0;
  }
  return closed;
}

}  // namespace tavrin::testing
