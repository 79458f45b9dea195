// Work that the end of the program must not cut off, because it would leave
// something behind: a data file being replaced, a plugin action with its
// staging and working folders, the application's new version being put in
// place. Such work holds an ExitGuard while it runs. Once its event loop has
// ended, the program waits a while until no guard is held
// (close_exit_guards) and then ends, abandoning whatever else still runs:
// a check or a read leaves nothing behind.
//
//   { const base::ExitGuard guard; ...replace the file... }
#pragma once

#include <chrono>
#include <cstddef>

namespace base {

class ExitGuard {
 public:
  // Holds the end of the program back until the guard goes (any thread may
  // let it go). Once the guards are closed no new such work starts: the
  // thread waits here until the process ends (or the guards open again).
  ExitGuard();
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
};

// The end of the program: waits until no guard is held, or until `limit`
// has passed, then closes the guards (see ExitGuard()). Whether none was
// held then. Call it on a thread that holds no guard.
bool close_exit_guards(std::chrono::milliseconds limit);

// Opens the guards again, for tests that go on after close_exit_guards.
void reopen_exit_guards();

// How many guards are held now.
std::size_t exit_guards_held();

}  // namespace base
