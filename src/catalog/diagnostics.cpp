/*
 * Writes one diagnostic line to standard error as a single fwrite, then flushes.
 */
#include "catalog/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace catalog {

void print_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace catalog
