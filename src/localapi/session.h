// One connection's HTTP/1.1 exchange, the same over every platform's stream: the Unix
// socket and the control pipe's handle.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/http_refusal.h"
#include "localapi/router.h"
#include "localapi/server.h"

namespace tavrin::localapi {

// Answers the requests on stream in turn until the client closes or asks to close, sends a
// request that cannot be read (answered 400, 413 or 431), stalls past a limit, or ioc is
// stopped. ioc runs on the calling thread only. True when the last reply was written (or
// failed) and the transport should end its side; false when the connection just ended.
template <class Stream>
bool ServeHTTP(boost::asio::io_context& ioc, Stream& stream, const Router& router, const Caller& caller,
               const ServerLimits& limits) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  // Keeps the loop from stopping when idle, so only Close stops it.
  auto work = asio::make_work_guard(ioc);
  asio::steady_timer timer(ioc);
  uint64_t op = 0;  // the operation the timer is armed for; an older expiry must not cut a newer one
  bool finished = false;
  // Runs one operation to its end, closing the stream when it outlasts limit; nullopt when
  // ioc was stopped.
  auto await = [&](auto start, std::chrono::steady_clock::duration limit) -> std::optional<error_code> {
    const uint64_t mine = ++op;
    finished = false;
    error_code result;
    timer.expires_after(limit);
    timer.async_wait([&, mine](const error_code& e) {
      if (e || mine != op || finished) return;
      error_code ignored;
      stream.close(ignored);
    });
    start([&](const error_code& e, size_t) {
      result = e;
      finished = true;
    });
    while (!finished) {
      if (ioc.run_one() != 0) continue;
      // Stopped: end the operation before its buffers go, as the system may still be filling
      // them; the closed stream completes it at once.
      error_code ignored;
      stream.close(ignored);
      ioc.restart();
      while (!finished) ioc.run_one();
      return std::nullopt;
    }
    timer.cancel();
    return result;
  };
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
    auto read = await([&](auto done) { http::async_read(stream, buf, parser, done); }, limits.readTimeout);
    if (!read) return false;
    if (*read) {
      auto refusal = ReadRefusal(*read);
      if (!refusal) return false;
      // The rest of the stream cannot be framed, so the connection ends with the reply.
      Response res = RespondJSON(*refusal, json::Value::Map().Set("error", RefusalText(*refusal)));
      res.keep_alive(false);
      return await([&](auto done) { http::async_write(stream, res, done); }, limits.writeTimeout).has_value();
    }
    Request req = parser.release();
    Reply reply = router.Serve(req, &caller);
    reply.response.version(req.version());
    reply.response.keep_alive(req.keep_alive());
    // A HEAD reply keeps its headers, Content-Length included, and sends no body.
    if (req.method() == http::verb::head) reply.response.body().clear();
    auto wrote = await([&](auto done) { http::async_write(stream, reply.response, done); }, limits.writeTimeout);
    if (!wrote) return false;
    if (reply.afterWrite) reply.afterWrite();
    if (*wrote || !req.keep_alive()) return true;
  }
}

}  // namespace tavrin::localapi
