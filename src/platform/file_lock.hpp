// The writers' lock of one file in the data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/exit_guard.hpp"
#include "platform/own_dir.hpp"
#include "platform/system.hpp"

namespace platform {

// The writers' lock of one file in the data folder, across threads and
// processes: an exclusive flock(2) on ".<name>.lock" beside the file, held
// until the object goes away. Every writer of the file holds it, writers
// that read, change and write the file for the whole cycle, so none of them
// overwrites another's change. Each file has a lock of its own, so writers
// of different files never wait for each other; the lock file stays in
// place (removing it would let two writers lock two different files).
// Readers need no lock: files are only ever replaced whole by
// write_file_atomic.
//
// The folder is checked as keep_own_dir_private does (subject "The
// folder"). A lock file is made with mode 0600 and never through a
// symbolic link. One that is not the user's alone (another account's, one
// of the user's with group or other bits or more than one link, or
// anything but a regular file; root's is used as it is) is removed and made
// anew, so that no other account can make the user wait by holding a lock
// on it, keep the user from opening it, or steer what the user creates.
// Writers that find such a file take turns on a flock of the folder itself
// while they remove it, so none removes a lock file another writer has just
// made. Another account that opened the folder while it was open to him can
// hold that flock for good, so a writer waits for its turn half a second at
// most and then removes the file without one (still only the file it looked
// at, unless another writer of the user's replaced it in the same instant).
// After taking the lock, a writer checks that its lock file is still the
// one at the name, else it starts again, so two writers never hold two
// different files.
//
// Taking the lock also removes the temporary files that interrupted writes
// of the file left behind, but only those that no live writer can own: a
// writer that holds no lock (an older copy of the program, or any writer
// where flock fails) may be at work meanwhile. A temporary file goes when it
// was last written more than STALE_TEMP_AGE ago, whatever process id its
// name holds: a writer in another process namespace (a container sharing
// the data folder) has an id that means nothing here, and may name a
// process that always runs here (pid 1), while a writer at work keeps its
// file recent.
//
// The end of the program waits for a holder of the lock as for any guarded
// work (base::ExitGuard, taken before the lock): the holder may go on
// taking guards once the end has closed them, so no write of the file
// waits with the lock held for an end that would then wait for the lock.
class FileLock {
 public:
  // Waits for the lock of `file`, whose folder must exist. Fails when the
  // folder is not the user's, when the lock file can be neither opened nor
  // created, or when it keeps being replaced ("The lock file kept
  // changing"). A folder at the lock file's name is not removed: "The lock
  // file is a folder of another account, "bob" (uid 1001); remove it with:
  // sudo rm -r 'PATH'" (without sudo for root, without "of another account"
  // for the user's or root's own, and without the command when PATH is not
  // UTF-8). On a file system that offers no locks it holds nothing and
  // removes nothing.
  static base::Result<FileLock> acquire(const std::filesystem::path& file);
  // The same in `folder`, the folder of `file` as open_own_dir opened and
  // checked it, which is not checked again; it must be there.
  static base::Result<FileLock> acquire(const std::filesystem::path& file, OwnDir folder);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  // Closing the lock file releases the lock.
  ~FileLock() = default;

  // The file this lock is for.
  const std::filesystem::path& file() const { return file_; }
  // The file's folder, opened when the lock was taken.
  int folder() const { return folder_.get(); }

 private:
  FileLock(std::unique_ptr<const base::ExitGuard> guard, std::filesystem::path file, UniqueFd folder, UniqueFd fd)
      : guard_(std::move(guard)), file_(std::move(file)), folder_(std::move(folder)), fd_(std::move(fd)) {}
  // Let go of last, after the lock.
  std::unique_ptr<const base::ExitGuard> guard_;
  std::filesystem::path file_;
  UniqueFd folder_;
  UniqueFd fd_;
};

}  // namespace platform
