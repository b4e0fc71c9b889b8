// What an HTTP server answers a request it could not read. The servers share it so that a
// client always learns why it was turned away instead of seeing the connection drop.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <optional>
#include <string>

namespace tavrin {

// 431 for headers past the limit, 413 for a body past it, 400 for anything malformed; nullopt
// when the client went away, stalled or the socket failed, as nobody is left to read a reply.
inline std::optional<boost::beast::http::status> ReadRefusal(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
      return http::status::request_header_fields_too_large;
    case http::error::body_limit:
      return http::status::payload_too_large;
    default:
      return http::status::bad_request;
  }
}

// The status's reason in lower case ("bad request"), the way error texts are written here.
inline std::string RefusalText(boost::beast::http::status status) {
  std::string text(boost::beast::http::obsolete_reason(status));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tavrin
