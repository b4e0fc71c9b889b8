// The UAPI server on the interface's protected pipe, as the standard tools reach it.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "mem_link.h"
#include "platform/control_socket.h"
#include "platform/pipe_stream.h"
#include "support/idle_tun.h"
#include "wg/device.h"

namespace tavrin::wg {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class UapiPipe : public ::testing::Test {
 protected:
  // The interface name carries the process id, so test processes running at once do not share a
  // pipe name.
  UapiPipe()
      : ifname_(Format("tavrin-uapi-%d", int64_t{::GetCurrentProcessId()})),
        dev_(Device::Create(std::make_shared<fakes::IdleTun>(), std::make_shared<fakes::MemBind>("self"), Logger{})) {}
  // Closing the device in the destructor runs whatever the test leaves open, even after a failed
  // assertion.
  ~UapiPipe() override { dev_->Close(); }

  // Sends one request on a fresh connection and reads until the reply's closing empty line.
  std::string Ask(const std::string& request) {
    // Ask returns a failure as text prefixed with the step that failed, so the test's comparison
    // shows where it broke.
    auto pipe = platform::DialControlPipe(Context::Background(), platform::UapiPipePath(ifname_));
    if (!pipe) return "dial: " + pipe.error().message();
    auto s = platform::PipeStream::Adopt(*pipe);
    if (!s) return "adopt: " + s.error().message();
    if (auto st = (*s)->Write(request); !st) return "write: " + st.error().message();
    std::string reply;
    char buf[256];
    // Stops at the reply's closing empty line, or when a read fails or returns 0 because the
    // server closed its end.
    while (!reply.ends_with("\n\n")) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
    return reply;
  }

  std::string ifname_;
  std::unique_ptr<Device> dev_;
};

TEST_F(UapiPipe, AnswersGetAndSet) {
  auto server = UapiServer::Listen(ifname_, dev_.get());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(Ask("set=1\nlisten_port=4000\n\n"), "errno=0\n\n");
  const std::string got = Ask("get=1\n\n");
  EXPECT_THAT(got, HasSubstr("listen_port=4000\n"));
  EXPECT_THAT(got, EndsWith("errno=0\n\n"));
  // Close reports success even though a connection was served.
  EXPECT_TRUE((*server)->Close().has_value());
}

// A connected client that says nothing must not hold Close up.
TEST_F(UapiPipe, CloseEndsIdleConnections) {
  auto server = UapiServer::Listen(ifname_, dev_.get());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto idle = platform::DialControlPipe(Context::Background(), platform::UapiPipePath(ifname_));
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  auto s = platform::PipeStream::Adopt(*idle);
  ASSERT_TRUE(s.has_value());
  // The client never wrote, so Close has to end its connection rather than wait for a request.
  EXPECT_TRUE((*server)->Close().has_value());
  char buf[8];
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // A read of 0 bytes with no error is the end of the stream: the server closed the pipe instead
  // of leaving it open.
  EXPECT_EQ(*n, 0u);
}

TEST_F(UapiPipe, NamesThatWouldLeaveTheWireGuardFolderAreRefused) {
  for (const char* name : {"", "a\\b", "a/b", "..", ".hidden"}) {
    auto server = UapiServer::Listen(name, dev_.get());
    ASSERT_FALSE(server.has_value()) << name;
    // Covers empty, path separators of either kind, a parent reference and a leading dot, each
    // refused with the same quoted message.
    EXPECT_EQ(server.error().message(), Format("invalid interface name %q", std::string(name)));
  }
}

}  // namespace
}  // namespace tavrin::wg
