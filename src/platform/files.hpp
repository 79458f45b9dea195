// File helpers shared by the stores: whole-file reads, crash-safe whole-file
// writes and folder creation. Failures carry the operating system's
// description of the problem ("No such file or directory", "Is a
// directory", ...); callers add what they were doing as context.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

// A path as text for messages (bytes that are not UTF-8 shown as U+FFFD).
std::string display_path(const std::filesystem::path& path);

// Whether the path's metadata can be queried (symbolic links followed): false
// when it does not exist or a folder on the way cannot be searched.
bool metadata_ok(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor; an existing folder is fine.
base::Status create_dir_all(const std::filesystem::path& dir);

// The whole file, which must be UTF-8 ("stream did not contain valid UTF-8").
base::Result<std::string> read_text_file(const std::filesystem::path& path);
// The same for a file of at most `max_bytes` bytes: reading stops as soon
// as there are more ("the file exceeds the limit of LIMIT"), so a file that
// never ends (a device, a FIFO) fails too.
base::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file when it is a regular file of at most `max_bytes` bytes.
// Opened without blocking and checked with fstat before anything is read,
// so a FIFO, a device or an oversized file fails at once.
base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the
// new content: the bytes go to a new temporary file in the same folder,
// which is flushed to disk and renamed over `path` (an existing file's
// permission bits are kept). The folder must exist.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
