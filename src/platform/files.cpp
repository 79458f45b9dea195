#include "platform/files.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/exit_guard.hpp"
#include "base/fd_write.hpp"
#include "base/owned.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace platform {
namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// flock(2), going on after interruptions.
int flock_retry(int fd, int operation) {
  int locked;
  do locked = ::flock(fd, operation);
  while (locked != 0 && errno == EINTR);
  return locked;
}

std::atomic<test_hooks::SyncFunction> sync_function{nullptr};

// The user whose folder and files these are: the effective user, unless a
// test stands in another (-1: none).
std::atomic<long long> user_stand_in{-1};

uid_t the_user() {
  const long long stand_in = user_stand_in.load();
  return stand_in >= 0 ? static_cast<uid_t>(stand_in) : ::geteuid();
}

// What `owner` owns counts as the user's: root can change anything already.
bool users_or_roots(uid_t owner) { return owner == 0 || owner == the_user(); }

// "another account, "bob" (uid 1001)", or without the name when the account
// database has none.
std::string another_account(uid_t owner) {
  const std::string id = "uid " + std::to_string(owner);
  const std::optional<std::string> name = account_name(owner);
  return "another account, " + (name ? "\"" + *name + "\" (" + id + ")" : id);
}

// Links followed at most on the way to a folder of the program's own, as the
// system follows them in a path.
constexpr int kMaxLinks = 40;

// A folder of the program's own, opened for reading; `fd` is -1 and
// `missing` the system's error when no folder could be opened at the path
// (nothing there, a file, a loop of links, no access to the path, or a
// folder of the user's or root's that the user may not read).
struct OwnDir {
  UniqueFd fd;
  int missing = 0;
};

// The checks of keep_own_dir_private, answering the folder opened.
base::Result<OwnDir> open_own_dir(const std::filesystem::path& dir, std::string_view subject) {
  const std::string named = std::string(subject) + " " + display_path(dir);
  std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  bool linked = false;
  for (int links = 0;; ++links) {
    // Opened as a path first, which needs no access to the folder itself
    // (only to the folders on the way): whose it is is known before
    // anything else, also for another account's folder that the user may
    // not read (0700, 0711), which would otherwise look like no folder.
    const UniqueFd found(open_retry(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (found.get() >= 0) {
      struct stat st;
      if (::fstat(found.get(), &st) != 0) return std::unexpected(errno_error(errno));
      if (!users_or_roots(st.st_uid))
        return base::fail(named + (linked ? " leads to " + display_path(at) + ", which" : "") + " belongs to " +
                          another_account(st.st_uid));
      // The same folder opened for reading, through the descriptor (no
      // name that could lead elsewhere meanwhile).
      UniqueFd fd(openat_retry(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
      if (fd.get() < 0) return OwnDir{UniqueFd(), errno};
      if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(
            errno_error(errno).context(named + " is open to other accounts and could not be made private"));
      return OwnDir{std::move(fd), 0};
    }
    // A symbolic link at the name shows as "Not a directory" (or as a loop).
    const int err = errno;
    if ((err != ENOTDIR && err != ELOOP) || links == kMaxLinks) return OwnDir{UniqueFd(), err};
    const UniqueFd link(open_retry(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return OwnDir{UniqueFd(), errno};
    if (S_ISDIR(st.st_mode)) continue;  // a folder took the link's place meanwhile
    if (!S_ISLNK(st.st_mode)) return OwnDir{UniqueFd(), err};
    if (!users_or_roots(st.st_uid))
      return base::fail(named + (linked ? " leads to the symbolic link " + display_path(at) + " of "
                                        : " is a symbolic link of ") +
                        another_account(st.st_uid));
    const std::string target = TRY(read_link_at(link.get(), ""));
    at = !target.empty() && target.front() == '/' ? std::filesystem::path(target) : at.parent_path() / target;
    linked = true;
  }
}

// The folder of the store file `path`, checked as keep_own_dir_private does.
base::Result<OwnDir> open_store_dir(const std::filesystem::path& path) {
  return open_own_dir(path.parent_path(), "The folder");
}

// Why a store file of another account, or a link of his in its place, is
// not read, and how to be rid of it: the user's own folder lets the user
// remove it.
std::string foreign_file_text(const std::filesystem::path& path, uid_t owner, bool link) {
  std::string text = std::string(link ? "The file is a symbolic link of " : "The file belongs to ") +
                     another_account(owner) + "; remove it";
  if (base::is_valid_utf8(path.native())) text += " with: rm -f " + base::shell_quoted(path.native());
  return text;
}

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

// Removes the temporary files of `file` in its folder `dir` that have not
// been written to for STALE_TEMP_AGE (see FileLock); anything that cannot be
// removed (a folder of that name, say) stays.
void remove_temp_files(int dir, const std::filesystem::path& file) {
  const int listed = openat_retry(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  const base::Owned<DIR, ::closedir> listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return;
  }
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

// Reads until the end, or fails with `too_large` as soon as more than
// `limit` bytes have come. Room for the file's size as `st` gives it is made
// at once.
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

}  // namespace

std::string display_path(const std::filesystem::path& path) { return base::from_utf8_lossy(path.native()); }

bool metadata_ok(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto is_dir = [&] {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    TRY(create_dir_all(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  if (is_dir()) return {};  // existed already, or made meanwhile
  return std::unexpected(errno_error(err));
}

base::Status keep_own_dir_private(const std::filesystem::path& dir, std::string_view subject) {
  TRY(open_own_dir(dir, subject));
  return {};
}

base::Status create_own_dir(const std::filesystem::path& dir, std::string_view subject) {
  TRY(create_dir_all(dir));
  return keep_own_dir_private(dir, subject);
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

namespace {

// write_file_atomic in the folder `dir` (a descriptor of the folder of
// `path`, opened for reading or as a path).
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

// Whether a lock file may be locked as it is: the user's own and the user's
// alone, or root's, left as it is.
bool usable_lock_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid == the_user()) return (st.st_mode & 077) == 0 && st.st_nlink == 1;
  return st.st_uid == 0;
}

// How long a writer that must remove a lock file waits at most for its turn
// on the folder's flock. The user's own writers hold it for two system
// calls; only another account holds it longer.
constexpr std::chrono::milliseconds kTurnWait{500};

// Takes the flock of the folder `dir` for a writer's turn, trying again for
// kTurnWait at most, and answers whether it has it: not when it stays taken,
// nor on a file system that offers no locks.
bool take_turn(int dir) {
  const auto give_up = std::chrono::steady_clock::now() + kTurnWait;
  while (flock_retry(dir, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Removes the lock file `name` in `dir` that `seen` shows (a descriptor of
// it, or of the link in its place, which keeps its inode from being reused),
// unless another writer has put a new one in its place meanwhile.
//
// Looking at the name and removing what is there are two steps. Writer B
// that saw another account's file there could, between them, lose the
// processor to writer A, which removes that file, makes its own lock file,
// locks it and finds it still at the name; B would then remove A's lock file
// while A holds it, make a third one and lock that too, and both would write
// at once. So writers take turns on a flock of the folder for the two
// steps: a lock file is made only where there is none and removed only in a
// turn, so while B has its turn no other writer changes the name, and no
// other account can (the folder is the user's, 0700).
//
// A flock needs only a descriptor, though, and another account that opened
// the folder while it was open to him keeps his after it is made private:
// he can hold the folder's flock as long as he likes. A writer therefore
// waits for its turn kTurnWait at most, not as long as he likes, and then
// goes on without one; the check of the inode just before the removal still
// keeps it from removing any lock file but one made in those few instants.
// What remains is the race above, and only while another account holds the
// folder's flock and two of the user's writers happen to replace the same
// lock file at the same moment; once replaced, a lock file is the user's
// and never removed again. A file system without locks has no turns to
// keep.
base::Status remove_lock_file(int dir, const char* name, int seen) {
  struct stat was;
  if (::fstat(seen, &was) != 0) return std::unexpected(errno_error(errno));
  const bool turns = take_turn(dir);
  int err = 0;
  struct stat now;
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino &&
      ::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
    err = errno;
  if (turns) flock_retry(dir, LOCK_UN);
  if (err != 0) return std::unexpected(errno_error(err));
  return {};
}

}  // namespace

base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.parent_path();
  const UniqueFd folder(open_retry(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno_error(errno));
  return write_file_atomic_in(folder.get(), path, bytes);
}

base::Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path, const FileLock* held) {
  const bool locked = held && held->file() == path;
  // The caller's lock opened and checked the folder when it was taken.
  OwnDir folder;
  if (!locked) {
    folder = TRY(open_store_dir(path));
    if (folder.fd.get() < 0) return std::nullopt;
  }
  const int dir = locked ? held->folder() : folder.fd.get();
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
    const bool shared = (st.st_mode & 077) != 0 || st.st_nlink > 1;
    if (shared && !locked && !lock) {
      // The copy replaces the file: no writer may replace it meanwhile. A
      // writer may have done so already while this one waited: look again.
      lock.emplace(TRY(FileLock::acquire(path)));
      continue;
    }
    std::string bytes = TRY(read_all(fd.get(), st, std::numeric_limits<std::size_t>::max(), "File too large"));
    if (shared)
      TRY_CTX(write_file_atomic_in(dir, path, bytes),
              "The file is open to other accounts and could not be made private");
    if (!base::is_valid_utf8(bytes)) return base::fail("stream did not contain valid UTF-8");
    return bytes;
  }
  return base::fail("The file kept changing while it was opened");
}

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& file) {
  OwnDir folder = TRY(open_store_dir(file));
  if (folder.fd.get() < 0) return std::unexpected(errno_error(folder.missing));
  const int dir = folder.fd.get();
  const std::string name = "." + file.filename().string() + ".lock";
  // Each round either takes the lock or removes a lock file that another
  // writer may have replaced meanwhile; a name that keeps changing fails.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    // Read-only is enough for flock.
    UniqueFd fd(openat_retry(dir, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                             0600));
    if (fd.get() < 0) {
      // A symbolic link in its place (never followed), or a file the user
      // may not open: what it is decides. What is looked at now may be
      // another writer's new lock file already: that one stays.
      const int err = errno;
      if (err != ELOOP && err != EACCES) return std::unexpected(errno_error(err));
      const UniqueFd seen(openat_retry(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (seen.get() < 0 || ::fstat(seen.get(), &st) != 0) continue;
      if (usable_lock_file(st)) return std::unexpected(errno_error(err));
      TRY(remove_lock_file(dir, name.c_str(), seen.get()));
      continue;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!usable_lock_file(st)) {
      TRY(remove_lock_file(dir, name.c_str(), fd.get()));
      continue;
    }
    if (flock_retry(fd.get(), LOCK_EX) != 0) {
      // A file system that offers no locks (NFS without its lock service):
      // writers go on without taking turns, as they would without this lock,
      // and nothing is removed that another writer may be using.
      if (errno == ENOLCK || errno == EOPNOTSUPP) return FileLock(file, std::move(folder.fd), UniqueFd());
      return std::unexpected(errno_error(errno));
    }
    // Another writer may have removed this lock file meanwhile: the lock is
    // then on a file that no other writer will lock.
    struct stat now;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
      continue;
    remove_temp_files(dir, file);
    return FileLock(file, std::move(folder.fd), std::move(fd));
  }
  return base::fail("The lock file kept changing");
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

namespace test_hooks {

SyncFunction replace_sync(SyncFunction sync) { return sync_function.exchange(sync); }

std::optional<uid_t> replace_user(std::optional<uid_t> user) {
  const long long previous = user_stand_in.exchange(user ? static_cast<long long>(*user) : -1);
  if (previous < 0) return std::nullopt;
  return static_cast<uid_t>(previous);
}

}  // namespace test_hooks

}  // namespace platform
