// Crash-safe whole-file writes, and the sweep of their leftovers.
#include "platform/atomic_write.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "base/exit_guard.hpp"
#include "base/fd_write.hpp"
#include "platform/system.hpp"

namespace platform {
namespace {

std::atomic<test_hooks::SyncFunction> sync_function{nullptr};

int sync_fd(int fd) {
  auto replaced = sync_function.load();
  return replaced ? replaced(fd) : ::fsync(fd);
}

// write_file_atomic's temporary files for `file` are this prefix followed
// by "<pid>-<n>-<random>".
std::string temp_prefix(const std::filesystem::path& file) { return "." + file.filename().string() + ".tmp-"; }

// Whether `name` is one of those temporary files: the prefix, then three
// numbers joined by "-".
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? name.find('-') : name.size();
    if (end == std::string_view::npos) return false;
    const std::string_view number = name.substr(0, end);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name.remove_prefix(std::min(end + 1, name.size()));
  }
  return true;
}

}  // namespace

void remove_temp_files(int dir, const std::filesystem::path& file) {
  const DirListing listing = list_dir(dir);
  if (!listing) return;
  const std::string prefix = temp_prefix(file);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto stale_before = static_cast<std::int64_t>(now.tv_sec) - std::chrono::seconds(STALE_TEMP_AGE).count();
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temp_name(entry->d_name, prefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<std::int64_t>(st.st_mtim.tv_sec) >= stale_before) continue;
    ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
  }
}

base::Status write_file_atomic_in(int dir, const std::filesystem::path& path, std::string_view bytes) {
  const base::ExitGuard guard;  // the program's end waits: no temporary file is left behind
  static std::atomic<unsigned> counter{0};
  const std::string name = path.filename().string();
  const std::string base_name = temp_prefix(path) + std::to_string(::getpid()) + "-";
  std::random_device random;

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = base_name + std::to_string(counter++) + "-" + std::to_string(random());
    fd = UniqueFd(openat_retry(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  if (fd.get() < 0) return std::unexpected(errno_error(EEXIST));
  auto fail = [&](base::Error error) -> base::Status {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };

  if (const int err = base::write_fully(fd.get(), bytes.data(), bytes.size()); err != 0)
    return fail(errno_error(err));
  if (sync_fd(fd.get()) != 0) return fail(errno_error(errno));
  // An interrupted close has closed the descriptor all the same (UniqueFd::close).
  if (auto closed = fd.close(); !closed) return fail(std::move(closed).error());
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno_error(errno));

  // Make the rename itself durable. A folder that cannot be opened for
  // reading, or whose file system cannot flush folders (EINVAL), is left as
  // it is.
  const UniqueFd flushed(openat_retry(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (flushed.get() < 0) return {};
  if (sync_fd(flushed.get()) != 0 && errno != EINVAL) return std::unexpected(errno_error(errno));
  return {};
}

base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.parent_path();
  const UniqueFd folder(open_retry(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno_error(errno));
  return write_file_atomic_in(folder.get(), path, bytes);
}

namespace test_hooks {

SyncFunction replace_sync(SyncFunction sync) { return sync_function.exchange(sync); }

}  // namespace test_hooks

}  // namespace platform
