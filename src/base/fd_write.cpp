/*
 * Writes a whole buffer to a descriptor by looping around write(2).
 */
#include "base/fd_write.hpp"

#include <errno.h>
#include <unistd.h>

namespace base {

int write_fully(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes no bytes would repeat forever.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace base
