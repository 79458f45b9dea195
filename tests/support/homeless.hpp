// Runs a piece of a test in a child process that has no home directory at
// all: HOME and XDG_DATA_HOME unset, and a user id that no user database
// entry names. Only root can take such a user id.
#pragma once

#include <filesystem>
#include <functional>

namespace test {

// Whether this process may take another user id (it runs as root).
bool can_run_without_home();

// Forks, gives the child no home directory, sends its standard error to
// `stderr_file` when one is given, runs `body` there and ends the child with
// `body`'s answer. Answers the child's exit code: 3 when its set-up failed,
// -1 when it did not exit normally.
int run_without_home(const std::function<int()>& body, const std::filesystem::path& stderr_file = {});

}  // namespace test
