// Work that the end of the program must not cut off, because it would leave
// something behind: a data file being replaced, a plugin action with its
// staging and working folders, the application's new version being put in
// place. Such work holds an ExitGuard while it runs. Once its event loop has
// ended, the program waits a while until no guard is held
// (close_exit_guards) and then ends, abandoning whatever else still runs:
// a check or a read leaves nothing behind.
//
// Some work cannot be abandoned once it has begun, however long it takes:
// a plugin's administrator step, which goes on as root whatever this
// process does, must still be recorded when it ends. Its guard is made
// lasting (ExitGuard::last): the end then waits without limit for it and
// for every guard its thread holds around it, and guarded work nested in
// those (the record's store writes) proceeds though the guards are closed.
//
// A thread that waits here must hold nothing that guarded work may wait
// for: take the guard before a lock that such work takes too (the stores'
// locks do so themselves).
//
//   { const base::ExitGuard guard; ...replace the file... }
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace base {

class ExitGuard {
 public:
  // Holds the end of the program back until the guard goes (any thread may
  // let it go). Once the guards are closed no new such work starts: a
  // thread that holds no guard waits here until the process ends (or the
  // guards open again). A thread that holds one already (one it took
  // itself, wherever it will be let go) goes on: the work it nests in has
  // begun, and stopping it halfway could leave it holding what others wait
  // for (a store's lock, say).
  ExitGuard();
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

  // Makes the end wait without limit, from now until the thread that took
  // this guard holds no guard any more: this one and those it took before
  // and still holds (the work this one is part of), whose thread goes on
  // taking guards however long the end has waited. Call it on that thread.
  void last();

 private:
  std::thread::id owner_;
};

// The end of the program: waits until no guard is held, or until `limit`
// has passed, then closes the guards (see ExitGuard()) and waits, without
// limit, until no lasting guard is held either (see ExitGuard::last).
// Whether no guard was held then. Call it on a thread that lets go of none
// of the guards still held itself.
bool close_exit_guards(std::chrono::milliseconds limit);

// Opens the guards again, for tests that go on after close_exit_guards.
void reopen_exit_guards();

// How many guards are held now, how many threads hold lasting ones, how
// many threads wait for the guards to open, and whether they are closed.
std::size_t exit_guards_held();
std::size_t lasting_exit_guards();
std::size_t exit_guard_waiters();
bool exit_guards_closed();

}  // namespace base
