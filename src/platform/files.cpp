// Whole-file reads of regular files.
#include "platform/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace platform {

base::Result<std::string> read_all(int fd, const struct stat& st, std::size_t limit, std::string_view too_large) {
  std::string out;
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= limit)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    // One byte past the limit is enough to know that the file is too long.
    const std::size_t left = limit - out.size();
    const std::size_t want = left < sizeof buf ? left + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) return base::fail(std::string(too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string display_path(const std::filesystem::path& path) { return base::from_utf8_lossy(path.native()); }

bool metadata_ok(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> read_text_file(const std::filesystem::path& path) {
  return read_text_file(path, std::numeric_limits<std::size_t>::max());
}

std::string file_too_large_text(std::uint64_t max_bytes) {
  return "the file exceeds the limit of " + base::byte_size_text(max_bytes);
}

base::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string text = TRY(read_regular_file(path, max_bytes, file_too_large_text(max_bytes)));
  if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

base::Result<OpenedFile> open_regular_file(const std::filesystem::path& path, FolderRefusal folder) {
  // Another file put in the path's place between the look and the open is
  // looked at in turn, this many times at most.
  constexpr int kLooks = 4;
  for (int look = 0; look < kLooks; ++look) {
    struct stat seen;
    if (::stat(path.c_str(), &seen) != 0) return std::unexpected(errno_error(errno));
    if (S_ISDIR(seen.st_mode) && folder == FolderRefusal::IsADirectory) return std::unexpected(errno_error(EISDIR));
    if (!S_ISREG(seen.st_mode)) return base::fail("Not a regular file");
    // O_NONBLOCK, kept for reading: what is opened may not be what was
    // looked at (a FIFO put in its place), and a regular file may stream.
    OpenedFile opened{UniqueFd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), {}};
    if (opened.fd.get() < 0) return std::unexpected(errno_error(errno));
    if (::fstat(opened.fd.get(), &opened.status) != 0) return std::unexpected(errno_error(errno));
    if (opened.status.st_dev == seen.st_dev && opened.status.st_ino == seen.st_ino) return opened;
  }
  return base::fail("The file kept changing while it was opened");
}

base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            std::string_view too_large) {
  const OpenedFile file = TRY(open_regular_file(path));
  if (static_cast<std::uintmax_t>(file.status.st_size) > max_bytes) return base::fail(std::string(too_large));
  return read_all(file.fd.get(), file.status, max_bytes, too_large);
}

}  // namespace platform
