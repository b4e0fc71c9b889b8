#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "localapi/client.h"

namespace tavrin::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A daemon too busy to take another connection: a socket listening with the smallest backlog,
// never accepting, whose queue is full of connections that were never taken.
class FullBacklog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("la-backlog-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "tavrin.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener_, 0), 0);
    for (int i = 0; i < 64; i++) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        queued_.push_back(fd);
        continue;
      }
      const int err = errno;
      ::close(fd);
      ASSERT_EQ(err, EAGAIN) << std::strerror(err);
      break;
    }
    ASSERT_FALSE(queued_.empty());
  }
  void TearDown() override {
    for (int fd : queued_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
  int listener_ = -1;
  std::vector<int> queued_;
};

// A socket path comes from the environment; one the system cannot hold is a dial failure.
TEST(LocalAPIClient, SocketPathTooLongIsADialError) {
  const std::string path = "/tmp/" + std::string(200, 'p') + ".sock";
  auto reply = Call(path, "GET", "/status");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "dial unix " + path + ": file name too long");
}

TEST_F(FullBacklog, DialGivesUpAtItsLimitWithTheSystemsWords) {
  auto reply = Call(path_, "GET", "/status", "", 300ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "dial unix " + path_ + ": resource temporarily unavailable");
}

TEST_F(FullBacklog, DialWaitsForTheDaemonToTakeConnectionsAgain) {
  // The daemon catches up after a while: it takes the waiting connections, then the client's,
  // which it answers. Its accepts are bounded, so a client that gave up cannot hang the test.
  timeval bound{10, 0};
  ASSERT_EQ(::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  std::jthread daemon([&] {
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i < queued_.size(); i++) ::close(::accept(listener_, nullptr, nullptr));
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    EXPECT_EQ(::write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ::close(conn);
  });
  auto reply = Call(path_, "GET", "/status", "", 10s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "ok\n");
}

}  // namespace
}  // namespace tavrin::localapi
