// A peer that hangs up must end only its own exchange: every program we ship calls this first,
// so a write to a closed socket or pipe fails with EPIPE instead of raising SIGPIPE, whose
// default is to end the process without a word. Children get the default back (see
// spawn_attr_posix.h). Windows has no such signal.
#pragma once

#include <csignal>

namespace tavrin::platform {

inline void IgnoreBrokenPipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace tavrin::platform
