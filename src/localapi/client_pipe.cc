/*
 * Performs one request over the daemon's control pipe. The dial runs under a context that expires
 * after dialTimeout. The native handle it returns is handed to an Asio stream handle, and the
 * shared Exchange then writes the request and reads the reply without a time limit. Errors after
 * the dial read "<step> pipe <path>: <text>".
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "base/context.h"
#include "base/format.h"
#include "localapi/client.h"
#include "localapi/error_text.h"
#include "localapi/exchange.h"
#include "platform/control_socket.h"

namespace tavrin::localapi {

Result<ClientReply> Call(const std::string& path, const std::string& method, const std::string& target,
                         const std::string& body, std::chrono::steady_clock::duration dialTimeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), dialTimeout);
  auto pipe = platform::DialControlPipe(ctx, path);
  // Cancelled straight after the dial, which releases the timeout context; nothing later is
  // bounded by it.
  cancel();
  if (!pipe) return Fail(pipe.error());
  auto describe = [&](std::string_view op, const boost::system::error_code& ec) {
    return Errorf("%s pipe %s: %s", std::string(op), path, ErrorText(ec));
  };
  boost::asio::io_context ioc;
  boost::asio::windows::stream_handle stream(ioc);
  boost::system::error_code ec;
  stream.assign(*pipe, ec);
  // When assign fails, the stream does not own the handle, so the handle is closed here to keep it
  // from leaking.
  if (ec) {
    platform::CloseNativeHandle(*pipe);
    return Fail(describe("open", ec));
  }
  return Exchange(stream, method, target, body, describe);
}

}  // namespace tavrin::localapi
