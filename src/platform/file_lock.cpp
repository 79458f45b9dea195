// The writers' lock of one file in the data folder, and the writers' turns
// on the folder while they replace a lock file that is not the user's alone.
#include "platform/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/accounts.hpp"
#include "platform/store_file.hpp"

namespace platform {
namespace {

// flock(2), going on after interruptions.
int flock_retry(int fd, int operation) {
  int locked;
  do locked = ::flock(fd, operation);
  while (locked != 0 && errno == EINTR);
  return locked;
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

// Why a folder at the name of the lock file `lock`, of `owner`, is not used
// (it cannot be locked, nor removed as a file can), and how to be rid of
// it: only root can surely remove another account's folder with something
// of his in it.
std::string folder_text(const std::filesystem::path& lock, uid_t owner) {
  const bool theirs = !users_or_roots(owner);
  std::string text = "The lock file is a folder" + (theirs ? " of " + another_account(owner) : "") + "; remove it";
  if (base::is_valid_utf8(lock.native()))
    text += " with: " + std::string(theirs && ::geteuid() != 0 ? "sudo " : "") + "rm -r " +
            base::shell_quoted(lock.native());
  return text;
}

}  // namespace

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& file) {
  return acquire(file, TRY(open_store_dir(file)));
}

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& file, OwnDir folder) {
  if (folder.fd.get() < 0) return std::unexpected(errno_error(folder.missing));
  auto guard = std::make_unique<const base::ExitGuard>();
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
      if (err == EISDIR) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          return base::fail(folder_text(file.parent_path() / name, st.st_uid));
      }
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
      if (errno == ENOLCK || errno == EOPNOTSUPP)
        return FileLock(std::move(guard), file, std::move(folder.fd), UniqueFd());
      return std::unexpected(errno_error(errno));
    }
    // Another writer may have removed this lock file meanwhile: the lock is
    // then on a file that no other writer will lock.
    struct stat now;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
      continue;
    remove_temp_files(dir, file);
    return FileLock(std::move(guard), file, std::move(folder.fd), std::move(fd));
  }
  return base::fail("The lock file kept changing");
}

}  // namespace platform
