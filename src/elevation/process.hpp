// Child processes with captured standard output and standard error, started
// with posix_spawnp so that nothing is forked inside a GUI process. Every
// pipe end this process keeps is close-on-exec: concurrent children never
// inherit each other's pipes (which would keep a reader waiting for an end
// of file that only comes when the other child exits).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace elevation {

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended normally (then `code` holds its exit code)
  int code = 0;
  int signal = 0;       // the signal that ended it, when it did not exit

  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  // Starts `program` (looked up through PATH) with `args` (argv[1..]);
  // standard input and the environment are inherited, standard output and
  // standard error are pipes. Failure: the system's error.
  static base::Result<Child> spawn(const std::string& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes pipe ends still held. A child not yet waited for is left alone.
  ~Child() = default;

  pid_t pid() const { return pid_; }

  // The read ends of the pipes, handed over once (later calls give -1).
  int take_stdout();
  int take_stderr();

  // Asks without blocking whether the child has ended: none while it runs.
  // Failure: the system's error.
  base::Result<std::optional<ExitStatus>> try_wait();

  // Sends `signal` to the child unless it has been waited for already (its
  // process id may then belong to another process). Whether the signal was
  // sent: a child that runs as another user now (pkexec once authorised)
  // refuses it.
  bool send_signal(int signal);

 private:
  Child(pid_t pid, platform::UniqueFd out, platform::UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  bool reaped_ = false;
};

}  // namespace elevation
