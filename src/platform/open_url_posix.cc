#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/open_url.h"
#include "platform/spawn_attr_posix.h"

extern char** environ;

namespace tavrin::platform {

Status OpenURL(const std::string& url) {
  const std::string prog = "xdg-open";
  std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const CleanSignalsSpawnAttr attr;
  // The handler may live as long as the browser it becomes, and the panel does not wait for
  // it: a short-lived go-between starts it and exits at once, so that the handler belongs to
  // the system's reaper and never lingers as the panel's zombie. The go-between passes on
  // whether the start worked as its exit status.
  const pid_t between = ::fork();
  if (between < 0) return Fail(Format("exec: %q: %s", prog, std::strerror(errno)));
  if (between == 0) {
    pid_t pid = 0;
    _exit(::posix_spawnp(&pid, prog.c_str(), nullptr, attr.get(), argv.data(), environ));
  }
  int status = 0;
  while (::waitpid(between, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Format("exec: %q: %s", prog, std::strerror(errno)));
  }
  if (!WIFEXITED(status)) return Fail(Format("exec: %q: starter ended by signal %d", prog, WTERMSIG(status)));
  if (const int rc = WEXITSTATUS(status); rc != 0) return Fail(Format("exec: %q: %s", prog, std::strerror(rc)));
  return {};
}

}  // namespace tavrin::platform
