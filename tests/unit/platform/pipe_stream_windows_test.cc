// A protected pipe other than the control pipe (the UAPI pipe's access list), and the
// blocking stream a per-connection task reads and writes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "platform/control_socket.h"
#include "platform/pipe_stream.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;

std::string uniquePipe(std::string_view name) {
  return Format(R"(\\.\pipe\tavrin-test\stream-%s-%d)", std::string(name), int64_t{GetCurrentProcessId()});
}

// A listener, one client and the accepted server end as a stream.
struct Connected {
  std::unique_ptr<ControlPipeListener> listener;
  std::unique_ptr<PipeStream> server;
  std::unique_ptr<PipeStream> client;
  Error failure;

  Connected(const std::string& path, const std::string& sddl) {
    auto l = ControlPipeListener::ListenWithAccess(path, sddl, "test pipe");
    if (!l) {
      failure = l.error();
      return;
    }
    listener = std::move(*l);
    Result<NativeHandle> accepted = nullptr;
    std::jthread acceptor([&] { accepted = listener->Accept(); });
    auto dialed = DialControlPipe(Context::Background(), path);
    if (!dialed) listener->Close();
    acceptor.join();
    if (!dialed || !accepted) {
      failure = dialed ? accepted.error() : dialed.error();
      return;
    }
    server = std::move(*PipeStream::Adopt(*accepted));
    client = std::move(*PipeStream::Adopt(*dialed));
  }
  ~Connected() {
    if (listener) listener->Close();
  }
};

// The descriptor lands on the pipe itself: read back from the server's handle.
TEST(ProtectedPipe, UapiAccessListIsThePipesOwn) {
  const std::string path = uniquePipe("uapi-acl");
  auto l = ControlPipeListener::ListenWithAccess(path, UapiPipeSDDL(), "UAPI pipe");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  HANDLE probe = CreateFileW(Widen(path).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE) << SystemMessage(GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(probe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                             nullptr, &sd);
  CloseHandle(probe);
  (*l)->Close();
  ASSERT_EQ(rc, DWORD{ERROR_SUCCESS}) << SystemMessage(rc);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::string dacl = Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  // Windows maps the generic right to the pipe's own full access; Wine keeps it as given.
  EXPECT_THAT(dacl, AnyOf("D:P(A;;FA;;;SY)(A;;FA;;;BA)", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
}

TEST(ProtectedPipe, RefusedAccessListNamesThePipe) {
  auto l = ControlPipeListener::ListenWithAccess(uniquePipe("bad"), "D:P(A;;GA;;;not a sid)", "UAPI pipe");
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().message(), StartsWith("build UAPI pipe ACL: "));
}

TEST(PipeStream, CarriesRequestAndReplyAndSeesTheHangUp) {
  // On the UAPI pipe's own path, which Windows reserves for administrators' processes.
  Connected c(UapiPipePath(Format("tavrin-test-%d", int64_t{GetCurrentProcessId()})), UapiPipeSDDL());
  ASSERT_FALSE(c.failure) << c.failure.message();
  const std::string request = "get=1\n\n";
  std::jthread writer([&] { EXPECT_TRUE(c.client->Write(request).has_value()); });
  std::string got;
  char buf[3];  // smaller than the request: it arrives in pieces
  while (got.size() < request.size()) {
    auto n = c.server->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, request);

  c.client.reset();  // hangs up
  auto end = c.server->Read(buf);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST(PipeStream, CloseEndsAWaitingReadAndEveryLaterCall) {
  Connected c(uniquePipe("close"), UapiPipeSDDL());
  ASSERT_FALSE(c.failure) << c.failure.message();
  Result<size_t> read = 0;
  std::jthread reader([&] {
    char buf[16];
    read = c.server->Read(buf);
  });
  Sleep(50);  // lets Read start waiting; a Close before that must end it just the same
  c.server->Close();
  reader.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), ErrPipeStreamClosed));
  EXPECT_TRUE(Is(c.server->Write("x").error(), ErrPipeStreamClosed));
}

}  // namespace
}  // namespace tavrin::platform
