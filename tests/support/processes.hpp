// Runs a piece of a test in several child processes at once, for code that
// must behave when other processes use the same files.
#pragma once

#include <functional>
#include <vector>

namespace test {

// Forks `count` children, lets them start `body(index)` together (index 0 to
// count - 1) and ends each with `body`'s answer. Answers the children's exit
// codes in index order: -1 for a child that did not exit normally or could
// not be started.
std::vector<int> run_in_processes(int count, const std::function<int(int)>& body);

}  // namespace test
