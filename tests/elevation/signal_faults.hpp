// The test program is linked with --wrap=kill (signal_faults.cpp): a signal
// sent to the process `refused` fails with EPERM, as one sent to a pkexec
// that the administrator's approval has already made root does; every other
// goes to the system.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace signal_faults {
extern std::atomic<pid_t> refused;  // 0: none
}  // namespace signal_faults
