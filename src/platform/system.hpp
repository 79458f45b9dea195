// Thin helpers over the operating system's calls: its error texts, owned
// file descriptors, whole writes and the account and group databases'
// reentrant lookups.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/owned.hpp"

namespace platform {

// The system's description of an errno value ("No such file or directory").
base::Error errno_error(int error_number);

// open(2) and openat(2), going on after interruptions: the descriptor, or -1
// with errno set.
int open_retry(const char* path, int flags, mode_t mode = 0);
int openat_retry(int dir, const char* name, int flags, mode_t mode = 0);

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

// The text of the symbolic link `name` in the folder `dir` (readlinkat(2):
// with an empty `name`, of the link `dir` itself, opened with O_PATH |
// O_NOFOLLOW), however long; the system's error on failure.
base::Result<std::string> read_link_at(int dir, const char* name);

// A listing of the folder `dir` (an open folder descriptor, which stays the
// caller's): read with readdir(3); null with errno set where it cannot be
// opened.
using DirListing = base::Owned<DIR, ::closedir>;
DirListing list_dir(int dir);

// One reentrant lookup of the account or group database (getpwuid_r,
// getgrgid_r), called as `lookup(&entry, buffer, size, &found)`, with a
// buffer that grows while it is too small (up to 1 MiB): the entry, whose
// texts live in `buffer`, or null when there is none or the lookup failed.
template <typename Entry, typename Lookup>
Entry* look_up_entry(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 ? found : nullptr;
  }
}

// The name of account `uid` in the account database, or none when it has
// no entry (or the lookup fails).
std::optional<std::string> account_name(uid_t uid);

}  // namespace platform
