// kill as the linker's --wrap hands it to the test program: the system's, or
// a refusal.
#include "signal_faults.hpp"

#include <signal.h>

#include <cerrno>

namespace signal_faults {
std::atomic<pid_t> refused{0};
}  // namespace signal_faults

extern "C" {
int __real_kill(pid_t pid, int signal);

int __wrap_kill(pid_t pid, int signal) {
  if (pid > 0 && pid == signal_faults::refused.load()) {
    errno = EPERM;
    return -1;
  }
  return __real_kill(pid, signal);
}
}
