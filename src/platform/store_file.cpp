// How a store reads its file (never another account's, and first as a
// private copy where others could reach it) and writes it (under its lock).
#include "platform/store_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "platform/accounts.hpp"
#include "platform/atomic_write.hpp"
#include "platform/files.hpp"
#include "platform/own_dir.hpp"

namespace platform {
namespace {

// Why a store file of another account, or a link of his in its place, is
// not read, and how to be rid of it: the user's own folder lets the user
// remove it.
std::string foreign_file_text(const std::filesystem::path& path, uid_t owner, bool link) {
  std::string text = std::string(link ? "The file is a symbolic link of " : "The file belongs to ") +
                     another_account(owner) + "; remove it";
  if (base::is_valid_utf8(path.native())) text += " with: rm -f " + base::shell_quoted(path.native());
  return text;
}

// Why a store file of `size` bytes, or one that grew past the limit while
// it was read (no size), is not read.
std::string too_large_text(std::optional<std::uint64_t> size) {
  return "The file holds " + (size ? base::byte_size_text(*size) + ", more" : std::string("more")) + " than the " +
         base::byte_size_text(MAX_STORE_BYTES) + " a store may hold";
}

// read_store_file in the opened and checked folder `dir` of `path`;
// `locked`: the caller holds the file's lock.
base::Result<std::optional<std::string>> read_in(int dir, const std::filesystem::path& path, bool locked) {
  const std::string name = path.filename().string();
  std::optional<FileLock> lock;
  // Another file put in the name's place meanwhile (a writer's) is looked at
  // in turn, this many times at most.
  constexpr int kLooks = 4;
  for (int look = 0; look < kLooks; ++look) {
    struct stat seen;
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const bool link = S_ISLNK(seen.st_mode);
    if (link) {
      if (!users_or_roots(seen.st_uid)) return base::fail(foreign_file_text(path, seen.st_uid, true));
      if (::fstatat(dir, name.c_str(), &seen, 0) != 0) return std::nullopt;
    }
    if (S_ISDIR(seen.st_mode)) return std::unexpected(errno_error(EISDIR));
    if (!S_ISREG(seen.st_mode)) return base::fail("Not a regular file");
    if (!users_or_roots(seen.st_uid)) return base::fail(foreign_file_text(path, seen.st_uid, false));
    // O_NONBLOCK, kept for reading, as in open_regular_file.
    const UniqueFd fd(
        openat_retry(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) {
      if (errno == ELOOP) continue;  // a link took its place meanwhile
      return std::unexpected(errno_error(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) continue;
    // Before anything is reserved, read or copied.
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_STORE_BYTES)
      return base::fail(too_large_text(static_cast<std::uint64_t>(st.st_size)));
    const bool shared = (st.st_mode & 077) != 0 || st.st_nlink > 1;
    if (shared && !locked && !lock) {
      // The copy replaces the file: no writer may replace it meanwhile. A
      // writer may have done so already while this one waited: look again.
      const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return std::unexpected(errno_error(errno));
      lock.emplace(TRY(FileLock::acquire(path, OwnDir{UniqueFd(copy), 0})));
      continue;
    }
    std::string bytes = TRY(read_all(fd.get(), st, MAX_STORE_BYTES, too_large_text(std::nullopt)));
    if (shared)
      TRY_CTX(write_file_atomic_in(dir, path, bytes),
              "The file is open to other accounts and could not be made private");
    if (!base::is_valid_utf8(bytes)) return base::fail("stream did not contain valid UTF-8");
    return bytes;
  }
  return base::fail("The file kept changing while it was opened");
}

}  // namespace

base::Result<OwnDir> open_store_dir(const std::filesystem::path& path) {
  return open_own_dir(path.parent_path(), "The folder");
}

base::Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path, const FileLock* held) {
  // The caller's lock opened and checked the folder when it was taken.
  if (held && held->file() == path) return read_in(held->folder(), path, true);
  const OwnDir folder = TRY(open_store_dir(path));
  return read_store_file(folder, path);
}

base::Result<std::optional<std::string>> read_store_file(const OwnDir& folder, const std::filesystem::path& path) {
  if (folder.fd.get() < 0) return std::nullopt;
  return read_in(folder.fd.get(), path, false);
}

base::Status write_locked(const std::filesystem::path& path, std::string_view failed,
                          const std::function<base::Result<std::string>(const FileLock&)>& contents) {
  const std::filesystem::path dir = path.parent_path();
  TRY_CTX(create_dir_all(dir), "Failed to create " + display_path(dir));
  const FileLock lock = TRY_CTX(FileLock::acquire(path), std::string(failed));
  const std::string bytes = TRY(contents(lock));
  TRY_CTX(write_file_atomic_in(lock.folder(), path, bytes), std::string(failed));
  return {};
}

base::Status write_locked(OwnDir folder, const std::filesystem::path& path, std::string_view failed,
                          const std::function<base::Result<std::string>(const FileLock&)>& contents) {
  if (folder.fd.get() < 0) return write_locked(path, failed, contents);
  const FileLock lock = TRY_CTX(FileLock::acquire(path, std::move(folder)), std::string(failed));
  const std::string bytes = TRY(contents(lock));
  TRY_CTX(write_file_atomic_in(lock.folder(), path, bytes), std::string(failed));
  return {};
}

}  // namespace platform
