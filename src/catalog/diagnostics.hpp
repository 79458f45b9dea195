// Lines for standard error: the catalog's non-fatal problems (a skipped
// entry or icon, an unreadable or unsaved cache).
#pragma once

#include <string_view>

namespace catalog {

// Writes `line` and a line feed in one piece, so lines from several threads
// never interleave.
void print_line(std::string_view line);

}  // namespace catalog
