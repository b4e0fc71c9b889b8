#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/open_url.h"

extern char** environ;

namespace tavrin::platform {

Status OpenURL(const std::string& url) {
  const std::string prog = "xdg-open";
  std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>(url.c_str()), nullptr};
  // The browser starts with no signal blocked and every signal at its default, whatever the
  // calling thread had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Format("exec: %q: %s", prog, std::strerror(rc)));
  return {};
}

}  // namespace tavrin::platform
