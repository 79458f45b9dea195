// Timestamps: RFC 3339 texts in UTC, and the process clock that tests can
// replace; the steady clock that code measuring or waiting on time is
// given.
//
//   base::format_rfc3339(t)   "2025-01-15T10:00:00.120+00:00"
//   base::now_rfc3339()       the current time in that form
//   base::ScopedClock fixed([] { return some_time_point; });   // tests
//   base::SteadyClock{.now = [&] { return t; }}                 // tests
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC with the offset written "+00:00" and a fraction of 0, 3, 6
// or 9 digits, as few as hold the sub-second part exactly.
std::string format_rfc3339(SystemTime time);

// The current time from the process clock: the system clock unless a
// ScopedClock replaces it.
SystemTime now();
std::string now_rfc3339();

// Replaces the process clock while it lives (for tests); restores the
// previous clock when destroyed. Clocks nest.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<SystemTime()> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<SystemTime()> previous_;
};

// The steady clock of one user (the task pool's release of freed memory,
// the shell's page reloads, the installer's progress pace): the system's
// steady clock and a real sleep unless a test gives its own of either.
struct SteadyClock {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  std::function<time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Blocks the calling thread for `d` of this clock's time.
  std::function<void(duration)> sleep_for = [](duration d) { std::this_thread::sleep_for(d); };
};

}  // namespace base
