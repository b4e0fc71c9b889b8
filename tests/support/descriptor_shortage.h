// Runs the test process out of descriptors, as a busy host runs a daemon out of them: the soft
// limit comes down to what is open plus some room, then Fill takes every free descriptor until
// Free gives some back. Everything is restored on destruction, so a failing test leaves no
// shortage behind.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::fakes {

class DescriptorShortage {
 public:
  explicit DescriptorShortage(size_t room = 64) {
    meetFailureTypes();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Descriptor numbers, not counts, meet the limit: it must lie above the highest one in use.
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, highestOpen() + 1 + room);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorShortage() {
    Free(taken_.size());
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Takes every free descriptor; how many that was.
  size_t Fill() {
    size_t before = taken_.size();
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    return taken_.size() - before;
  }
  // Gives back n of the descriptors Fill took.
  void Free(size_t n) {
    for (; n > 0 && !taken_.empty(); n--) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }

 private:
  // UBSan checks the target of a virtual call through a pipe the first time it meets the
  // object's type, and reports a bad object when it cannot make one. The error categories and
  // exceptions that a shortage brings out are met here, while a pipe can still be made; a test
  // serves one request first, so that the types of its success path are met too.
  static void meetFailureTypes() {
    for (int err : {EMFILE, ENFILE}) {
      std::error_code s(err, std::system_category());
      (void)s.message();
      (void)(s == std::errc::too_many_files_open);
      boost::system::error_code b(err, boost::system::system_category());
      (void)b.message();
      (void)(b == boost::system::errc::too_many_files_open);
      std::error_code converted = b;
      (void)converted.message();
      (void)(converted == std::errc::too_many_files_open);
      try {
        throw boost::system::system_error(b, "shortage");
      } catch (const std::exception& e) {
        (void)e.what();
      }
      try {
        throw std::system_error(s, "shortage");
      } catch (const std::exception& e) {
        (void)e.what();
      }
    }
  }

  static int highestOpen() {
    int high = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      if (fd > high) high = fd;
    }
    return high;
  }

  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace tavrin::fakes
