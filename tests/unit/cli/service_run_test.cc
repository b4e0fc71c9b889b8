/*
 * Checks that runReportingToServiceManager sends "READY=1" and then "STOPPING=1" to the socket
 * named by NOTIFY_SOCKET, and that it reports an error when the daemon returns without a stop
 * having been requested. NotifySocket binds a datagram Unix socket at a temporary path the
 * environment points to and reads one message per call.
 */
#include "cli/service_run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "unit/client/temp_env.h"

namespace tavrin::cli {
namespace {

// A notify socket as systemd offers it: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // A five-second receive timeout, so a message that never comes reads as "(nothing)" instead of
    // hanging.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(RunReportingToServiceManager, ReadyThenStopping) {
  tavrin::testing::TempDir dir;
  tavrin::testing::ScopedEnv env;
  std::string path = dir.str() + "/notify";
  env.Set("NOTIFY_SOCKET", path);
  NotifySocket manager(path);

  struct Case {
    const char* name;
    bool stopRequested;
    std::string error;
  } cases[] = {
      {"stopped by the termination signal", true, ""},
      {"daemon ended by itself", false, "the daemon exited without being asked to stop"},
  };
  for (const auto& c : cases) {
    auto [stop, requestStop] = WithCancel(Context::Background());
    // With a stop requested, run blocks until the context is canceled; otherwise it returns at
    // once, as a daemon ending by itself would.
    auto run = [&, stopRequested = c.stopRequested](const Context& ctx) -> Status {
      if (stopRequested) ctx.Wait();
      return {};
    };
    std::thread signal;
    if (c.stopRequested) {
      // The stop is only requested after READY=1 has arrived, so readiness is always reported
      // first.
      signal = std::thread([&, requestStop = requestStop] {
        EXPECT_EQ(manager.Next(), "READY=1");
        requestStop();
      });
    }
    Status result = runReportingToServiceManager(run, stop, requestStop);
    if (signal.joinable()) {
      signal.join();
    } else {
      EXPECT_EQ(manager.Next(), "READY=1") << c.name;
    }
    EXPECT_EQ(manager.Next(), "STOPPING=1") << c.name;
    EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::cli
