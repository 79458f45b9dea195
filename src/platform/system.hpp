// Thin helpers over the operating system's calls: its error texts, owned
// file descriptors and whole writes.
#pragma once

#include <cstddef>

#include "base/error.hpp"

namespace platform {

// The system's description of an errno value ("No such file or directory").
base::Error errno_error(int error_number);

// Owns a file descriptor (-1: none) and closes it when it goes away. It
// moves, and is never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over; this object then owns none.
  int release();
  // Closes now and reports a failed close (the system's error). EINTR counts
  // as closed: Linux releases the descriptor then too.
  base::Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after interrupted and partial writes; the
// system's error on failure.
base::Status write_all(int fd, const void* data, std::size_t size);

}  // namespace platform
