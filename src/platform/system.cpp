/*
 * Thin wrappers over system calls: errno values become error texts, open and openat are retried
 * after EINTR, descriptors are owned and closed, writes are completed, link texts of any length
 * are read, folders are listed, and account names are looked up reentrantly.
 */
#include "platform/system.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fd_write.hpp"

namespace platform {

base::Error errno_error(int error_number) { return base::Error(std::generic_category().message(error_number)); }

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retry(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // This object's own descriptor is closed before it takes the other's; the self-move check
    // keeps it from closing the one it would then hold.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

base::Status UniqueFd::close() {
  // Released before closing, so the destructor never closes the number again, even when close
  // fails.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return base::fail(errno_error(errno));
  return {};
}

base::Status write_all(int fd, const void* data, std::size_t size) {
  if (const int error_number = base::write_fully(fd, data, size); error_number != 0)
    return base::fail(errno_error(error_number));
  return {};
}

base::Result<std::string> read_link_at(int dir, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
    if (n < 0) return base::fail(errno_error(errno));
    // readlinkat cuts the text to fit without saying so; a result that fills the buffer may be
    // cut, so the buffer doubles (256, 512, 1024, ...) until the text fits with room to spare.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

DirListing list_dir(int dir) {
  // Reopening "." gives fdopendir a descriptor of its own, so closedir never closes the caller's
  // `dir`.
  const int listed = openat_retry(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return DirListing(nullptr);
  DirListing listing(::fdopendir(listed));
  if (!listing) {
    // close may change errno; fdopendir's error is kept for the caller.
    const int error = errno;
    ::close(listed);
    errno = error;
  }
  return listing;
}

std::optional<std::string> account_name(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = look_up_entry(entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
  if (!found) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace platform
