#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "base/mutex.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take mu right now.
template <typename M>
bool FreeElsewhere(M& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         })
      .get();
}

// The case below left it locked where the analysis cannot see.
template <typename M>
void Release(M& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.unlock();
}

// A guard that let go early must not release again at the end of its scope: by then the lock
// may belong to someone else.
TEST(MutexLock, ReleasedEarlyLeavesTheNextHolderAlone) {
  struct Case {
    const char* name;
    bool shared;  // which of the two it uses; it ends holding that one exclusively
    std::function<void(Mutex&, SharedMutex&)> run;
  };
  const Case cases[] = {
      {"exclusive over Mutex", false,
       [](Mutex& mu, SharedMutex&) NO_THREAD_SAFETY_ANALYSIS {
         MutexLock g(mu);
         g.unlock();
         mu.lock();
       }},
      {"exclusive over SharedMutex", true,
       [](Mutex&, SharedMutex& smu) NO_THREAD_SAFETY_ANALYSIS {
         MutexLock g(smu);
         g.unlock();
         smu.lock();
       }},
      {"reader over SharedMutex", true,
       [](Mutex&, SharedMutex& smu) NO_THREAD_SAFETY_ANALYSIS {
         ReaderMutexLock g(smu);
         g.unlock();
         smu.lock();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    SharedMutex smu;
    c.run(mu, smu);
    if (c.shared) {
      EXPECT_FALSE(FreeElsewhere(smu));
      Release(smu);
    } else {
      EXPECT_FALSE(FreeElsewhere(mu));
      Release(mu);
    }
  }
}

TEST(MutexLock, RelockedGuardHoldsUntilItsScopeEnds) {
  Mutex mu;
  {
    MutexLock g(mu);
    g.unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    g.lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

// condition_variable_any waits on the guard itself: the notifier gets the lock meanwhile.
TEST(MutexLock, ConditionWaitLetsTheNotifierIn) {
  struct {
    Mutex mu;
    std::condition_variable_any cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  std::thread notifier([&] {
    MutexLock g(s.mu);
    s.ready = true;
    s.cv.notify_all();
  });
  {
    MutexLock g(s.mu);
    EXPECT_TRUE(s.cv.wait_for(g, 60s, [&]() REQUIRES(s.mu) { return s.ready; }));
  }
  notifier.join();
  EXPECT_TRUE(FreeElsewhere(s.mu));
}

}  // namespace
}  // namespace tavrin
