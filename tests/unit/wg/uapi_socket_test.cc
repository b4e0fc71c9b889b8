// The UAPI socket as clients meet it: clients that hang up early, and clients that arrive
// while the process is out of descriptors.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "support/descriptor_shortage.h"
#include "support/idle_tun.h"
#include "wg/device.h"

namespace tavrin::wg {
namespace {

class UapiSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = Device::Create(std::make_shared<fakes::IdleTun>(), NewUdpBind(), Logger{});
    ifname_ = "tvu" + std::to_string(::getpid() % 100000);
    auto server = UapiServer::Listen(ifname_, dev_.get());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  // An unconnected client socket, so its descriptor can be taken before a shortage.
  static int NewClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
  bool Connect(int fd) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = "/var/run/wireguard/" + ifname_ + ".sock";
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  static bool Send(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The first reply on fd: up to its empty line, or what came before a close or time-out.
  static std::string Reply(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\n\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string Get() {
    int fd = NewClient();
    std::string got = Connect(fd) && Send(fd, "get=1\n\n") ? Reply(fd) : "";
    ::close(fd);
    return got;
  }

  std::unique_ptr<Device> dev_;
  std::string ifname_;
  std::unique_ptr<UapiServer> server_;
};

TEST_F(UapiSocket, AClientThatHangsUpEndsOnlyItsOwnExchange) {
  // As in a program that leaves SIGPIPE alone: the server must not depend on it being ignored.
  std::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 5; i++) {
    int fd = NewClient();
    ASSERT_TRUE(Connect(fd));
    // Refusing the reply before asking makes the server's write meet a peer that is gone.
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(Send(fd, "get=1\n\n"));
    pollfd p{fd, POLLHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the server never ended the exchange";
    ::close(fd);
  }
  EXPECT_NE(Get().find("errno=0\n"), std::string::npos);
}

TEST_F(UapiSocket, ClientsQueuedWhileOutOfDescriptorsAreAnsweredLater) {
  ASSERT_NE(Get().find("errno=0\n"), std::string::npos);
  tavrin::fakes::DescriptorShortage shortage;
  std::vector<int> clients;
  for (int i = 0; i < 3; i++) clients.push_back(NewClient());
  ASSERT_GT(shortage.Fill(), 0u);
  for (int fd : clients) ASSERT_TRUE(Connect(fd) && Send(fd, "get=1\n\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets the shortage
  shortage.Free(1000);
  for (int fd : clients) {
    EXPECT_NE(Reply(fd).find("errno=0\n"), std::string::npos);
    ::close(fd);
  }
  EXPECT_NE(Get().find("errno=0\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::wg
