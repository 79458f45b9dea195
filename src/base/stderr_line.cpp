#include "base/stderr_line.hpp"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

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
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  errno = saved_errno;
}

}  // namespace base
