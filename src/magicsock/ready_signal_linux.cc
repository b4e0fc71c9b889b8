#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "magicsock/ready_signal.h"
#include "wg/os_error.h"

namespace tavrin::magicsock {

Result<std::unique_ptr<ReadySignal>> ReadySignal::Create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(wg::OsError("eventfd"));
  return std::unique_ptr<ReadySignal>(new ReadySignal(fd));
}

ReadySignal::~ReadySignal() { ::close(h_); }

void ReadySignal::Set(bool ready) {
  uint64_t v = 1;
  ssize_t r = ready ? ::write(h_, &v, sizeof v) : ::read(h_, &v, sizeof v);
  (void)r;  // a nonblocking eventfd only refuses at a count it never reaches here
}

}  // namespace tavrin::magicsock
