// The loop that writes a whole buffer to a file descriptor. It lives here so
// that standard-error lines can use it; everything above `base` writes
// through platform::write_all, which is built on it.
#pragma once

#include <cstddef>

namespace base {

// Writes the `size` bytes at `data` to `fd`, going on after interrupted
// (EINTR) and partial writes. Answers 0 when every byte went, else the errno
// value of the write that failed (EIO for a write that took no byte).
int write_fully(int fd, const void* data, std::size_t size) noexcept;

}  // namespace base
