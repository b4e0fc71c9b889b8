// Spawn attributes for a child that starts with no signal blocked and every signal at its
// default, whatever the calling thread had: the daemon's threads block the stop signals for
// its signal watcher, and a child must still be stoppable.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace tavrin::platform {

class CleanSignalsSpawnAttr {
 public:
  CleanSignalsSpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignalsSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  CleanSignalsSpawnAttr(const CleanSignalsSpawnAttr&) = delete;
  CleanSignalsSpawnAttr& operator=(const CleanSignalsSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace tavrin::platform
