// Runs a piece of a test in several child processes at once, for code that
// must behave when other processes use the same files; and finds the
// processes a test left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace test {

// Forks `count` children, lets them start `body(index)` together (index 0 to
// count - 1) and ends each with `body`'s answer. Answers the children's exit
// codes in index order: -1 for a child that did not exit normally or could
// not be started.
std::vector<int> run_in_processes(int count, const std::function<int(int)>& body);

// Marks every process started while it lives: the environment gets a
// variable with a value of this mark's own, which children inherit, and
// their children in turn, also once their parent has ended. Set it before
// starting other threads (the environment is process-wide).
class ProcessMark {
 public:
  ProcessMark();
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  // The processes other than this one that carry the mark and still run,
  // as "PID COMMAND LINE".
  std::vector<std::string> still_running() const;

 private:
  std::string value_;
  ScopedEnv env_;
};

// This process's children that have not been waited for, ended or not, as
// "PID COMMAND" (the command from /proc/PID/stat).
std::vector<std::string> unreaped_children();

}  // namespace test
