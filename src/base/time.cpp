/*
 * Formats timestamps as RFC 3339 UTC text and serves the process clock. ScopedClock swaps that
 * clock in and out under one mutex, and now() reads the current override or falls back to the
 * system clock.
 */
#include "base/time.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace base {
namespace {

// Guards clock_override; it is held only while copying or swapping the function, never while a
// clock runs.
std::mutex clock_mutex;
std::function<SystemTime()> clock_override;

}  // namespace

std::string format_rfc3339(SystemTime time) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before the epoch still leaves a non-negative remainder
  // within its day.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  auto in_day = time - day;
  auto secs = floor<seconds>(in_day);
  long long nanos = (in_day - secs).count();
  hh_mm_ss<seconds> hms{secs};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[32];
    // Fewest digits that lose nothing: 120000000 ns gives ".120", 1500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  out += "+00:00";
  return out;
}

SystemTime now() {
  std::function<SystemTime()> clock;
  {
    std::lock_guard lock(clock_mutex);
    // The clock is copied under the lock and called after it, so a clock that itself calls now()
    // does not deadlock.
    clock = clock_override;
  }
  if (clock) return clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string now_rfc3339() { return format_rfc3339(now()); }

ScopedClock::ScopedClock(std::function<SystemTime()> clock) {
  std::lock_guard lock(clock_mutex);
  // Keeps the replaced clock for the destructor, so nested scopes restore correctly when they end
  // in reverse order.
  previous_ = std::exchange(clock_override, std::move(clock));
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(previous_);
}

}  // namespace base
