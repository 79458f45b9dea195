// File helpers shared by the stores: whole-file reads, crash-safe whole-file
// writes and folder creation. Failures carry the operating system's
// description of the problem ("No such file or directory", "Is a
// directory", ...); callers add what they were doing as context.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace platform {

// A path as text for messages (bytes that are not UTF-8 shown as U+FFFD).
std::string display_path(const std::filesystem::path& path);

// Whether the path's metadata can be queried (symbolic links followed): false
// when it does not exist or a folder on the way cannot be searched.
bool metadata_ok(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor; an existing folder is fine and
// is left as it is. Every folder it makes is made with mode 0700, which no
// umask opens to other accounts.
base::Status create_dir_all(const std::filesystem::path& dir);

// `dir` is a folder of the program's own (its data folder, the web view's),
// which must be the user's: what another account owns, or set up there, is
// never used. Root counts as no other account: it can change anything
// already. Where a folder is there, it is found through any symbolic links
// at its name (never through one of another account's) and must belong to
// the user or root, which is checked before the folder is opened for
// reading, so that another account's folder the user may not read (0700,
// 0711) is refused as well; when its group or others have any access to it
// (reading included; an access list's entries show in the group bits), its
// mode becomes 0700. Nothing is there, something that is not a folder, or
// one that cannot be reached, or a folder of the user's or root's that the
// user may not read: left as it is. Errors, each starting with
// `subject` and the path ("The data folder /home/ann/.local/share/Vellmoor
// Plugins"), and changing nothing:
//   "... belongs to another account, "bob" (uid 1001)" (the account's name
//     from the account database where it has one, else only the id);
//   "... is a symbolic link of another account, ...", and for a link of the
//     user's: "... leads to TARGET, which belongs to another account, ..."
//     or "... leads to the symbolic link TARGET of another account, ...";
//   "... is open to other accounts and could not be made private" over the
//     system's error when the mode cannot be changed (a folder of root's).
base::Status keep_own_dir_private(const std::filesystem::path& dir, std::string_view subject);

// create_dir_all, then keep_own_dir_private: the program's own folder,
// there and the user's alone.
base::Status create_own_dir(const std::filesystem::path& dir, std::string_view subject);

// "the file exceeds the limit of LIMIT", LIMIT as base::byte_size_text
// writes it: the text of a file larger than a reader allows.
std::string file_too_large_text(std::uint64_t max_bytes);

// The whole file, which must be a regular file (as read_regular_file) and
// UTF-8 ("stream did not contain valid UTF-8").
base::Result<std::string> read_text_file(const std::filesystem::path& path);
// The same for a file of at most `max_bytes` bytes ("the file exceeds the
// limit of LIMIT").
base::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// A regular file opened for reading, and its status (fstat).
struct OpenedFile {
  UniqueFd fd;
  struct stat status;
};

// What refusing a folder says: the system's "Is a directory", or "Not a
// regular file" as for every other kind of file.
enum class FolderRefusal { IsADirectory, NotARegularFile };

// The one way a file is opened for reading. Its kind is looked at first
// (stat, symbolic links followed), so that nothing but a regular file is
// ever opened: opening a device can do something, and opening a FIFO waits
// for a writer. It is then opened with O_NONBLOCK, which stays set: a
// "regular" file that streams (/proc/kmsg) answers a read with EAGAIN
// ("Resource temporarily unavailable") instead of waiting forever. The
// opened file must be the one looked at (device and inode); when a writer
// put another in its place meanwhile, that one is looked at in turn (a
// store replaced whole is read as it is now), a few times at most ("The
// file kept changing while it was opened").
// Errors: the system's when it cannot be looked at or opened ("No such file
// or directory"), for a folder as `folder` says, "Not a regular file" for
// any other kind of file.
base::Result<OpenedFile> open_regular_file(const std::filesystem::path& path,
                                           FolderRefusal folder = FolderRefusal::IsADirectory);

// The whole file when it is a regular file (symbolic links followed) of at
// most `max_bytes` bytes, opened as open_regular_file does, so a FIFO
// without a writer or a device fails at once, and a file that streams fails
// as soon as it has nothing more to say. Errors: those of
// open_regular_file and of reading ("Resource temporarily unavailable"),
// and `too_large` when it holds more than `max_bytes` bytes, found before
// reading or as soon as more come.
base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            std::string_view too_large = "File too large");

// Replaces `path` with `bytes` so that a crash leaves either the old or the
// new content: the bytes go to a new temporary file in the same folder
// (".<name>.tmp-<pid>-<n>-<random>", <pid> being this process's id, made
// with mode 0600, which no umask opens to other accounts), which is flushed
// to disk and renamed over `path` (so the file is the user's alone, whatever
// mode an older one had); then the folder is flushed so that the rename
// lasts too. The end of the program waits for it (base::ExitGuard).
// The folder must exist. A failed flush of the folder fails the call
// although `path` already has the new content; a folder that cannot be
// opened or flushed at all (EINVAL) is not flushed. Stores write through
// write_locked, which calls this under the file's lock.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A temporary file of write_file_atomic that has not been written to for
// this long is a leftover of an interrupted write (see FileLock).
inline constexpr std::chrono::hours STALE_TEMP_AGE{24};

class FileLock;

// The one way a store reads its file, in the data folder: the bytes, which
// must be UTF-8 ("stream did not contain valid UTF-8"), or none when the
// file's metadata cannot be queried (most often: no file yet; also a
// symbolic link of the user's that leads nowhere, or a folder that is
// missing or cannot be searched). The folder is checked as
// keep_own_dir_private does (subject "The folder"), and fails likewise;
// with a lock the caller holds (`held`, below), the folder that lock opened
// and checked is used.
//
// A file, or a symbolic link in its place, that belongs to another account
// (not the user, not root) is never read: it fails with "The file belongs to
// another account, "bob" (uid 1001); remove it with: rm -f 'PATH'" (or "The
// file is a symbolic link of another account, ..."; without the command
// when PATH is not UTF-8). A folder fails with "Is a directory", any other
// kind of file with "Not a regular file", as open_regular_file.
//
// A file that is not the user's alone (any group or other bits, or more
// than one link) is replaced by a copy with the same bytes, of mode 0600
// and one link, through write_file_atomic under the file's FileLock, before
// its bytes are given: from then on nothing another account set up while
// the file was open to it (a second link, a descriptor open for writing)
// changes what the user reads. When that fails: "The file is open to other
// accounts and could not be made private" over the cause. `held` is the
// caller's lock of `path`, when it holds it already (a writer that reads
// the file first); without it the lock is taken for the copy alone.
base::Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path,
                                                         const FileLock* held = nullptr);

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
class FileLock {
 public:
  // Waits for the lock of `file`, whose folder must exist. Fails when the
  // folder is not the user's, when the lock file can be neither opened nor
  // created, or when it keeps being replaced ("The lock file kept
  // changing"). On a file system that offers no locks it holds nothing and
  // removes nothing.
  static base::Result<FileLock> acquire(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  // Closing the lock file releases the lock.
  ~FileLock() = default;

  // The file this lock is for.
  const std::filesystem::path& file() const { return file_; }
  // The file's folder, opened when the lock was taken.
  int folder() const { return folder_.get(); }

 private:
  FileLock(std::filesystem::path file, UniqueFd folder, UniqueFd fd)
      : file_(std::move(file)), folder_(std::move(folder)), fd_(std::move(fd)) {}
  std::filesystem::path file_;
  UniqueFd folder_;
  UniqueFd fd_;
};

// The one way a store writes its file: creates the folder ("Failed to
// create <folder>"), takes the file's FileLock, asks `contents` for the new
// bytes (it may read the file, through read_store_file with the lock it is
// given) and replaces the file with them through write_file_atomic, in the
// folder the lock opened, then lets the lock go. Failures to lock or write
// carry `failed` as context; a failure of `contents` comes back as it is
// and writes nothing.
base::Status write_locked(const std::filesystem::path& path, std::string_view failed,
                          const std::function<base::Result<std::string>(const FileLock&)>& contents);

namespace test_hooks {

// Stands in for fsync(2) in write_file_atomic, so that tests can make a disk
// fail; `nullptr` restores the system call. Answers the previous one.
using SyncFunction = int (*)(int fd);
SyncFunction replace_sync(SyncFunction sync);

// Stands in for the user whose data folder and files are checked (the
// effective user id), so that tests that cannot give a file to another
// account can make their own files count as another's; none restores the
// effective user id. Answers the previous one.
std::optional<uid_t> replace_user(std::optional<uid_t> user);

}  // namespace test_hooks

}  // namespace platform
