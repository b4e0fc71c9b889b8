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
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return Fail(Format("exec: %q: %s", prog, std::strerror(rc)));
  return {};
}

}  // namespace tavrin::platform
