// The pipe handles under Asio's overlapped I/O, as the local API's server and client drive them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "platform/control_socket.h"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using asio::windows::stream_handle;

// A connected pair: the server's end from Accept and the client's from the dial.
struct Pair {
  NativeHandle server = nullptr;
  NativeHandle client = nullptr;
};

Result<Pair> connect(const std::string& name) {
  const std::string path = Format(R"(\\.\pipe\tavrin-test\%s-%d)", name, int64_t{GetCurrentProcessId()});
  auto listener = ControlPipeListener::Listen(path, std::nullopt);
  if (!listener) return Fail(listener.error());
  Result<NativeHandle> accepted = Fail(std::string("not accepted"));
  std::jthread server([&] { accepted = (*listener)->Accept(); });
  auto dialed = DialControlPipe(Context::Background(), path);
  if (!dialed) (*listener)->Close();  // ends the Accept
  server.join();
  if (!dialed) return Fail(dialed.error());
  if (!accepted) {
    CloseNativeHandle(*dialed);
    return Fail(accepted.error());
  }
  return Pair{*accepted, *dialed};
}

TEST(ControlPipeAsio, RequestAndReplyOverStreamHandles) {
  auto pair = connect("asio-round-trip");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  asio::io_context ioc;
  stream_handle server(ioc, pair->server), client(ioc, pair->client);
  const std::string request = "GET /status HTTP/1.1\r\n\r\n", reply = "HTTP/1.1 200 OK\r\n\r\n";
  std::string gotRequest(request.size(), '\0'), gotReply(reply.size(), '\0');
  boost::system::error_code last;
  auto step = [&](const boost::system::error_code& ec, size_t) {
    if (ec) last = ec;
  };
  asio::async_write(client, asio::buffer(request), step);
  asio::async_read(server, asio::buffer(gotRequest), [&](const boost::system::error_code& ec, size_t n) {
    step(ec, n);
    if (!ec) asio::async_write(server, asio::buffer(reply), step);
  });
  asio::async_read(client, asio::buffer(gotReply), step);
  ioc.run();
  EXPECT_FALSE(last) << last.message();
  EXPECT_EQ(gotRequest, request);
  EXPECT_EQ(gotReply, reply);
}

// Closing the server's end must end a read that waits for a client that never writes, or
// shutting the server down would hang on an idle connection.
TEST(ControlPipeAsio, ClosingTheServerEndEndsAPendingRead) {
  auto pair = connect("asio-close");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  asio::io_context ioc;
  stream_handle server(ioc, pair->server), client(ioc, pair->client);
  char byte = 0;
  boost::system::error_code readErr;
  bool ended = false;
  server.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
    readErr = ec;
    ended = true;
  });
  asio::post(ioc, [&] { server.close(); });
  ioc.run();
  ASSERT_TRUE(ended);
  // Windows reports the abort; Wine reports the pipe as broken.
  EXPECT_TRUE(readErr == asio::error::operation_aborted || readErr == asio::error::broken_pipe) << readErr.message();

  // The client then sees the pipe end.
  ioc.restart();
  boost::system::error_code clientErr;
  client.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) { clientErr = ec; });
  ioc.run();
  EXPECT_TRUE(clientErr) << "read on a pipe whose server end is closed succeeded";
}

}  // namespace
}  // namespace tavrin::platform
