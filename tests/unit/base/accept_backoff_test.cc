/*
 * Tests how accept errors are classified and how AcceptBackoff paces and reports them.
 * ClassifyAcceptError must sort each errno (and, on Windows, each Winsock and Win32 code) into
 * transient, listener or connection failures. AcceptBackoff must log one line when an episode of
 * failures starts and one when it ends, with delays that grow from kFirstDelay up to kMaxDelay.
 * Time comes from a clock the test injects and moves by hand. Log lines are caught by a sink the
 * fixture installs for each test.
 */
#include "base/accept_backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

#ifdef _WIN32
#include <winerror.h>
#endif

namespace tavrin {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(AcceptBackoff, ClassifiesAcceptErrors) {
  struct Case {
    int err;
    AcceptError want;
  };
  const Case cases[] = {
      {EMFILE, AcceptError::kTransient},      {ENFILE, AcceptError::kTransient},
      {ENOBUFS, AcceptError::kTransient},     {ENOMEM, AcceptError::kTransient},
      {ECONNABORTED, AcceptError::kTransient}, {EBADF, AcceptError::kListener},
      {EINVAL, AcceptError::kListener},       {ENOTSOCK, AcceptError::kListener},
      {EFAULT, AcceptError::kListener},       {EPROTO, AcceptError::kConnection},
      {ENETUNREACH, AcceptError::kConnection}, {EPERM, AcceptError::kConnection},
      {EINTR, AcceptError::kConnection},
  };
  for (const Case& c : cases) {
    // Each code goes in once as a std::error_code built from std::errc and once as a bare int, so
    // both overloads must give the same class.
    EXPECT_EQ(ClassifyAcceptError(std::make_error_code(static_cast<std::errc>(c.err))), c.want) << std::strerror(c.err);
    EXPECT_EQ(ClassifyAcceptError(c.err), c.want) << std::strerror(c.err);
  }
}

#ifdef _WIN32
// Winsock's and Win32's codes, as a Windows listener meets them in the system category; Winsock's
// also as plain numbers.
TEST(AcceptBackoff, ClassifiesWindowsAcceptErrors) {
  struct Case {
    int code;
    bool winsock;
    AcceptError want;
  };
  const Case cases[] = {
      {WSAEMFILE, true, AcceptError::kTransient},
      {WSAENOBUFS, true, AcceptError::kTransient},
      {WSAECONNABORTED, true, AcceptError::kTransient},
      {WSAECONNRESET, true, AcceptError::kConnection},
      {WSAEBADF, true, AcceptError::kListener},
      {WSAEINVAL, true, AcceptError::kListener},
      {WSAENOTSOCK, true, AcceptError::kListener},
      {WSAEFAULT, true, AcceptError::kListener},
      {WSAENETDOWN, true, AcceptError::kConnection},
      {ERROR_TOO_MANY_OPEN_FILES, false, AcceptError::kTransient},  // also EINTR's number
      {ERROR_NOT_ENOUGH_MEMORY, false, AcceptError::kTransient},
      {ERROR_NO_SYSTEM_RESOURCES, false, AcceptError::kTransient},
      {ERROR_NETNAME_DELETED, false, AcceptError::kTransient},
      {ERROR_INVALID_HANDLE, false, AcceptError::kListener},
      {ERROR_ACCESS_DENIED, false, AcceptError::kConnection},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyAcceptError(std::error_code(c.code, std::system_category())), c.want) << c.code;
    // Win32 codes are checked only in the system category, since as plain numbers they can clash
    // with errno values; only Winsock codes are also passed as ints.
    if (c.winsock) {
      EXPECT_EQ(ClassifyAcceptError(c.code), c.want) << c.code;
    }
  }
}
#endif

class AcceptBackoffLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink appends into this fixture's vector, so TearDown must clear it before the fixture is
    // destroyed, or later logging would write into freed memory.
    log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(AcceptBackoffLog, OneLinePerEpisodeAndABoundedGrowingDelay) {
  // The clock starts at its epoch and moves only when the test adds each returned delay, so the
  // backoff sees exactly that much time pass between failures.
  AcceptBackoff::Clock::time_point now{};
  AcceptBackoff b("[test]", [&now] { return now; });
  std::vector<milliseconds> delays;
  // Twelve failures are enough for the growing delay to reach kMaxDelay, which the last one must
  // equal.
  for (int i = 0; i < 12; i++) {
    delays.push_back(b.Failed("accept: too many open files"));
    now += delays.back();
  }
  // Only the first failure of an episode logs; the other eleven stay silent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[test] accept: too many open files"));
  EXPECT_EQ(delays.front(), AcceptBackoff::kFirstDelay);
  for (size_t i = 1; i < delays.size(); i++) {
    EXPECT_GE(delays[i], delays[i - 1]);
    EXPECT_LE(delays[i], AcceptBackoff::kMaxDelay);
  }
  EXPECT_EQ(delays.back(), AcceptBackoff::kMaxDelay);

  // Near the limit, accepts work and fail by turns: still the same episode, no new lines, but
  // each failure after an accept that worked waits briefly again.
  for (int i = 0; i < 5; i++) {
    b.Succeeded();
    EXPECT_EQ(b.Failed("accept: too many open files"), AcceptBackoff::kFirstDelay);
    now += AcceptBackoff::kFirstDelay;
  }
  // This episode now holds 12 + 5 = 17 failures, the count its closing line must report; with no
  // calm time passed yet, this Succeeded ends nothing.
  b.Succeeded();
  EXPECT_EQ(lines.size(), 1u);

  // Only an accept that comes after kCalm with no failure ends the episode and logs the recovery.
  now += AcceptBackoff::kCalm;
  b.Succeeded();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("[test] accepting again after 17 failed attempts"));
  b.Succeeded();
  EXPECT_EQ(lines.size(), 2u) << "no episode, nothing to report";

  // A new episode starts over: logged again, short first wait.
  EXPECT_EQ(b.Failed("accept: no buffer space"), AcceptBackoff::kFirstDelay);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("no buffer space"));

  // A failure long after the last one, with no accept between to end the episode, opens a new one.
  now += AcceptBackoff::kCalm;
  // With no accept in between, this single call both closes the old episode (its line reports 1
  // failed attempt) and opens a new one with its own line.
  EXPECT_EQ(b.Failed("accept: too many open files"), AcceptBackoff::kFirstDelay);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[3], HasSubstr("accepting again after 1 failed attempts"));
  EXPECT_THAT(lines[4], HasSubstr("too many open files"));
}

}  // namespace
}  // namespace tavrin
