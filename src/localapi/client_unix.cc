#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "base/format.h"
#include "localapi/client.h"
#include "localapi/error_text.h"
#include "localapi/exchange.h"

namespace tavrin::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;

Result<ClientReply> Call(const std::string& path, const std::string& method, const std::string& target,
                         const std::string& body, std::chrono::steady_clock::duration dialTimeout) {
  auto describe = [&](std::string_view op, const boost::system::error_code& ec) {
    return Errorf("%s unix %s: %s", std::string(op), path, ErrorText(ec));
  };
  asio::io_context ioc;
  beast::basic_stream<local> stream(ioc);
  boost::system::error_code ec;
  stream.expires_after(dialTimeout);
  stream.async_connect(local::endpoint(path), [&](const boost::system::error_code& e) { ec = e; });
  ioc.run();
  if (ec) return Fail(describe("dial", ec));
  stream.expires_never();
  return Exchange(stream, method, target, body, describe);
}

}  // namespace tavrin::localapi
