#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/timefmt.h"

namespace tavrin {
namespace {

using namespace std::chrono;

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
  auto t = sys_days{2026y / 1 / 31} + 9h + 5min + 7s + 250ms;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T09:05:07Z");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T04:05:07-05:00");
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T14:35:07+05:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavrin
