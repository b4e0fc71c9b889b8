// The client's half of one HTTP/1.1 exchange, the same over every platform's stream.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localapi/client.h"

namespace tavrin::localapi {

// Sends one request with "Host: localhost" on a connected stream and reads the reply; a POST
// carries body as JSON. describe words a stream error of the named step ("write", "read").
template <class Stream, class Describe>
Result<ClientReply> Exchange(Stream& stream, const std::string& method, const std::string& target,
                             const std::string& body, const Describe& describe) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::user_agent, "tavrin");
  if (method == "POST") {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.keep_alive(false);
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Fail(describe(std::string_view("write"), ec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(stream, buf, parser, ec);
  if (ec) return Fail(describe(std::string_view("read"), ec));
  return ClientReply{parser.get().result_int(), parser.get().body()};
}

}  // namespace tavrin::localapi
