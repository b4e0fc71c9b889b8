// Requests an HTTP server must turn away with a reply, not a dropped connection, and a raw
// exchange to send them with, for the servers' socket tests.
#pragma once

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace tavrin::testing {

struct EdgeRequest {
  std::string name;
  std::string bytes;
  unsigned status;
  std::string reason;  // the refusal's words in the server's error body; empty: no body at all
};

// host is what the Host header must say, extraHeaders complete lines (e.g. credentials) every
// request carries, bodyLimit the server's, postOnly a route that takes POST only.
inline std::vector<EdgeRequest> EdgeRequests(const std::string& host, const std::string& extraHeaders,
                                             size_t bodyLimit, const std::string& postOnly) {
  const std::string headers = "Host: " + host + "\r\n" + extraHeaders;
  using namespace std::string_literals;
  const std::string body(bodyLimit + 1, 'x');
  return {
      {"a TLS hello on the plain port", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, 400, "bad request"},
      {"a request line without a version", "GET /\r\n" + headers + "\r\n", 400, "bad request"},
      {"a 100 KB header", "GET / HTTP/1.1\r\n" + headers + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       431, "request header fields too large"},
      {"a body over the limit",
       "POST " + postOnly + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       413, "payload too large"},
      {"HEAD to a POST-only route", "HEAD " + postOnly + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n", 405,
       ""},
  };
}

// Sends bytes and returns everything the server sends until it closes. The write may fail
// once the server has stopped reading; its reply is what counts.
template <class Socket>
std::string RawExchange(Socket& sock, const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock, boost::asio::buffer(bytes), ec);
  std::string got;
  boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
  return got;
}

// A raw reply's header block (status line included) and what follows it.
struct RawReply {
  std::string head;
  std::string body;
};

inline RawReply SplitReply(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

}  // namespace tavrin::testing
