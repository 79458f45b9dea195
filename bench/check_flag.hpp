// The benchmarks' "--check" flag: the test suite runs each benchmark once
// with it, on a machine that may be busy, so that times are printed but a
// timing verdict does not fail the run.
#pragma once

#include <algorithm>
#include <string_view>

namespace bench {

// Whether "--check" stands among the arguments; takes it out of them, so
// the others keep their places.
inline bool take_check_flag(int& argc, char** argv) {
  char** end =
      std::remove_if(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--check"; });
  const bool found = end != argv + argc;
  argc = static_cast<int>(end - argv);
  return found;
}

}  // namespace bench
