#pragma once
// Objects of ours that a library passes to its own threads, ordered by synchronisation inside
// that library which ThreadSanitizer cannot see (Debian's gRPC is not instrumented). HandOff on
// the giving thread after its last use, TakeOver on the receiving thread before its first, both
// at one address that names the hand-off; the detector then sees the order the library really
// gives. Nothing in other builds.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_TSAN_ANNOTATIONS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRIN_TSAN_ANNOTATIONS 1
#endif

#ifdef TAVRIN_TSAN_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif

namespace tavrin {

inline void HandOff([[maybe_unused]] const void* at) {
#ifdef TAVRIN_TSAN_ANNOTATIONS
  __tsan_release(const_cast<void*>(at));
#endif
}

inline void TakeOver([[maybe_unused]] const void* at) {
#ifdef TAVRIN_TSAN_ANNOTATIONS
  __tsan_acquire(const_cast<void*>(at));
#endif
}

}  // namespace tavrin
