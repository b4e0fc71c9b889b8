/*
 * Performs one HTTP/1.1 request to the daemon over a Unix stream socket and returns the reply's
 * status and body. The connect runs asynchronously on a private io_context under the stream's
 * expiry, so only the dial is bounded by dialTimeout. The write and read that follow block. Each
 * failure is worded as "<step> unix <path>: <text>", where the step is dial, write or read.
 */
#include "localapi/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "localapi/error_text.h"

namespace tavrin::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

Error errorOf(std::string_view op, const std::string& path, const boost::system::error_code& ec) {
  return Errorf("%s unix %s: %s", std::string(op), path, ErrorText(ec));
}

}  // namespace

Result<ClientReply> Call(const std::string& path, const std::string& method, const std::string& target,
                         const std::string& body, std::chrono::steady_clock::duration dialTimeout) {
  asio::io_context ioc;
  beast::basic_stream<local> stream(ioc);
  boost::system::error_code ec;
  stream.expires_after(dialTimeout);
  // The handler only records the result. When dialTimeout passes first, the stream cancels the
  // connect and the handler receives a timeout error instead.
  stream.async_connect(local::endpoint(path), [&](const boost::system::error_code& e) { ec = e; });
  // run returns once the connect handler has run, because no other work is queued on this loop.
  ioc.run();
  if (ec) return Fail(errorOf("dial", path, ec));
  // Cleared so the dial's deadline does not carry over to the exchange below.
  stream.expires_never();

  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::user_agent, "tavrin");
  if (method == "POST") {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Asks for "Connection: close", so the daemon ends the connection after this one reply.
  req.keep_alive(false);
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return Fail(errorOf("write", path, ec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body limit, so a large reply such as the metrics text is not
  // rejected.
  parser.body_limit(boost::none);
  http::read(stream, buf, parser, ec);
  if (ec) return Fail(errorOf("read", path, ec));
  return ClientReply{parser.get().result_int(), parser.get().body()};
}

}  // namespace tavrin::localapi
