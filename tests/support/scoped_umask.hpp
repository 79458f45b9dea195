// Sets the process's umask for the lifetime of the object and restores the
// previous one afterwards. The umask is process-wide: use it only in test
// executables that do not run tests in parallel threads.
#pragma once

#include <sys/stat.h>

namespace test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace test
