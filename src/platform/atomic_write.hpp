// Crash-safe whole-file writes, and the sweep of the temporary files that
// interrupted ones leave.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace platform {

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

// write_file_atomic in the folder `dir`, a descriptor of the folder of
// `path` (opened for reading or as a path), so that no name on the way is
// looked up again.
base::Status write_file_atomic_in(int dir, const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files of `file` in its folder `dir` that have not
// been written to for STALE_TEMP_AGE (see FileLock); anything that cannot be
// removed (a folder of that name, say) stays.
void remove_temp_files(int dir, const std::filesystem::path& file);

namespace test_hooks {

// Stands in for fsync(2) in write_file_atomic, so that tests can make a disk
// fail; `nullptr` restores the system call. Answers the previous one.
using SyncFunction = int (*)(int fd);
SyncFunction replace_sync(SyncFunction sync);

}  // namespace test_hooks

}  // namespace platform
