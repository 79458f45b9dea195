#include "base/stderr_line.hpp"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd_write.hpp"

namespace base {

void write_stderr_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  // Only a partial write needs a second call: the lock keeps its rest next
  // to its start.
  static std::mutex lock;
  std::lock_guard held(lock);
  const int saved_errno = errno;
  // A line that cannot be written is dropped.
  base::write_fully(STDERR_FILENO, whole.data(), whole.size());
  errno = saved_errno;
}

}  // namespace base
