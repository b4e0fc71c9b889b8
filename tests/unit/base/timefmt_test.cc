/*
 * Checks the time formatters: FormatDuration's unit and fraction rules, FormatRFC3339 in the local
 * zone named by TZ, and ToUTC's independence from that zone. The TZ tests set the variable, call
 * tzset so the C library rereads it, and clear it again at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/timefmt.h"
#include "test_env.h"

namespace tavrin {
namespace {

using namespace std::chrono;

// Below 1µs the unit is ns, below 1ms it is µs, and below 1s it is ms. From one second up the form
// is h, m and s, with the lower units kept even when zero (1h is "1h0m0s"). Fractions drop
// trailing zeros, zero prints as "0s", and INT64_MIN prints without overflow.
TEST(FormatDuration, EveryRule) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {850us, "850\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1234ns, "1.234\u00b5s"},
      {12345us, "12.345ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {45s, "45s"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {2min, "2m0s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {1h + 5s, "1h0m5s"},
      {26h + 3min + 4500ms, "26h3m4.5s"},
      {-1500ms, "-1.5s"},
      {-850us, "-850\u00b5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(FormatRFC3339, SecondsAndLocalOffset) {
  // The 250ms is dropped, since the output carries whole seconds only.
  auto t = sys_days{2026y / 1 / 31} + 9h + 5min + 7s + 250ms;
  test::SetEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T09:05:07Z");
  test::SetEnv("TZ", "EST5");
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T04:05:07-05:00");
  // A POSIX TZ offset counts westward as positive, so IST-5:30 means UTC+5:30 and 09:05:07 becomes
  // 14:35:07.
  test::SetEnv("TZ", "IST-5:30");
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T14:35:07+05:30");
  test::SetEnv("TZ", nullptr);
  tzset();
}

TEST(ToUTC, IgnoresTheLocalZone) {
  test::SetEnv("TZ", "IST-5:30");
  tzset();
  std::tm tm = ToUTC(sys_days{2026y / 1 / 31} + 23h + 59min + 7s);
  EXPECT_EQ(std::vector<int>({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
            std::vector<int>({2026, 1, 31, 23, 59, 7}));
  test::SetEnv("TZ", nullptr);
  tzset();
}

}  // namespace
}  // namespace tavrin
