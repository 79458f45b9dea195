// How a store reads and writes its file in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/own_dir.hpp"

namespace platform {

// The most bytes a store's file may hold when it is read: far more than any
// store the program writes holds (the largest, the catalog cache of a
// catalog of hundreds of plugins or the activity log of 100 failures with
// their details, take a few MiB at most), while bounding what a file grown
// by another account, or a damaged disk, can make the program reserve and
// read.
inline constexpr std::uint64_t MAX_STORE_BYTES = std::uint64_t{64} << 20;

// The folder of the store file `path`, checked as keep_own_dir_private does
// (subject "The folder").
base::Result<OwnDir> open_store_dir(const std::filesystem::path& path);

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
// kind of file with "Not a regular file", as open_regular_file. A file of
// more than MAX_STORE_BYTES is not read, nor copied, nor is room made for
// it: "The file holds 64 GiB, more than the 64 MiB a store may hold" (its
// size as it is opened), or "The file holds more than the 64 MiB a store
// may hold" when it grows while it is read.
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
// The same in `folder`, the folder of `path` as open_own_dir opened and
// checked it (a store's caller that has checked the data folder already),
// which is not checked again: none when there is no folder.
base::Result<std::optional<std::string>> read_store_file(const OwnDir& folder, const std::filesystem::path& path);

// The one way a store writes its file: creates the folder ("Failed to
// create <folder>"), takes the file's FileLock, asks `contents` for the new
// bytes (it may read the file, through read_store_file with the lock it is
// given) and replaces the file with them through write_file_atomic, in the
// folder the lock opened, then lets the lock go. Failures to lock or write
// carry `failed` as context; a failure of `contents` comes back as it is
// and writes nothing.
base::Status write_locked(const std::filesystem::path& path, std::string_view failed,
                          const std::function<base::Result<std::string>(const FileLock&)>& contents);
// The same with `folder`, the folder of `path` as open_own_dir opened and
// checked it, which is used as it is where it is there (not created, nor
// checked again).
base::Status write_locked(OwnDir folder, const std::filesystem::path& path, std::string_view failed,
                          const std::function<base::Result<std::string>(const FileLock&)>& contents);

}  // namespace platform
