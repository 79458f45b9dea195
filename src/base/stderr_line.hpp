// The one way a line leaves for standard error.
#pragma once

#include <string_view>

namespace base {

// Writes `line` and a line feed to file descriptor 2 in one write(2), so a
// line never mixes with another one: lines of this process's threads take
// turns, and another process sharing the descriptor sees whole lines too
// as long as they fit in one pipe buffer (4096 bytes). An interrupted or
// partial write goes on with the rest; a line that cannot be written is
// dropped.
void write_stderr_line(std::string_view line);

}  // namespace base
