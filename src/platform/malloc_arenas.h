// glibc gives threads malloc arenas of their own, up to eight per core, and memory freed in
// one stays with it: a daemon of many mostly idle threads keeps megabytes that way. Two arenas
// are plenty for a process whose busy threads allocate little. Called first thing by main.
// Freed memory between live blocks stays resident too, until ReturnFreedMemory hands its
// pages back: the daemon calls it every few seconds, which costs a walk of the free lists.
#pragma once

#if defined(__linux__) && __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace tavrin::platform {

inline void LimitMallocArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 2);
#endif
}

inline void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tavrin::platform
