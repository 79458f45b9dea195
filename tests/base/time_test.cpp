/*
 * Checks that system times are formatted as RFC 3339 in UTC, and that the process clock can be
 * replaced. ScopedClock objects nest: each one installs its function behind base::now, and its
 * destruction brings back the clock that was there before, down to the real one.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

base::SystemTime at(sys_days day, nanoseconds since_midnight) { return base::SystemTime(day) + since_midnight; }

// The fraction takes three, six or nine digits, as few as hold the value exactly. For example 120
// ms prints .120, 1 µs prints .000001, and whole seconds print no fraction. A time half a second
// before 1970 still prints its own calendar day.
TEST(Time, FormatsRfc3339WithTheShortestExactFraction) {
  const sys_days day = 2025y / January / 15;
  const std::pair<base::SystemTime, const char*> cases[] = {
      {at(day, 10h), "2025-01-15T10:00:00+00:00"},
      {at(day, 10h + 120ms), "2025-01-15T10:00:00.120+00:00"},
      {at(day, 10h + 1us), "2025-01-15T10:00:00.000001+00:00"},
      {at(day, 10h + 123456us), "2025-01-15T10:00:00.123456+00:00"},
      {at(day, 23h + 59min + 59s + 999999999ns), "2025-01-15T23:59:59.999999999+00:00"},
      {at(day, 5ns), "2025-01-15T00:00:00.000000005+00:00"},
      {at(sys_days(1970y / January / 1), 0ns), "1970-01-01T00:00:00+00:00"},
      {at(sys_days(1969y / December / 31), 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00"},
      {at(sys_days(2024y / February / 29), 12h), "2024-02-29T12:00:00+00:00"},
  };
  for (auto [t, text] : cases) EXPECT_EQ(base::format_rfc3339(t), text);
}

TEST(Time, ScopedClockReplacesAndRestoresTheProcessClock) {
  const auto fixed = at(2030y / June / 1, 1h + 2min + 3s + 4ms);
  {
    base::ScopedClock clock([&] { return fixed; });
    EXPECT_EQ(base::now(), fixed);
    EXPECT_EQ(base::now_rfc3339(), "2030-06-01T01:02:03.004+00:00");
    {
      base::ScopedClock inner([&] { return fixed + 1s; });
      EXPECT_EQ(base::now_rfc3339(), "2030-06-01T01:02:04.004+00:00");
    }
    EXPECT_EQ(base::now(), fixed);
  }
  auto real = base::now();
  // Once both scopes end the real clock answers again; the five seconds of slack allow for a slow
  // run.
  EXPECT_LT(abs(duration_cast<seconds>(real.time_since_epoch() - system_clock::now().time_since_epoch()).count()), 5);
}

}  // namespace
