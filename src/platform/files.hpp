// Whole-file reads of regular files, and paths as text. Failures carry the
// operating system's description of the problem ("No such file or
// directory", "Is a directory", ...); callers add what they were doing as
// context.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace platform {

// A path as text for messages (bytes that are not UTF-8 shown as U+FFFD).
std::string display_path(const std::filesystem::path& path);

// Whether the path's metadata can be queried (symbolic links followed): false
// when it does not exist or a folder on the way cannot be searched.
bool metadata_ok(const std::filesystem::path& path);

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

// Reads the opened file `fd`, whose status is `st`, until its end, or fails
// with `too_large` as soon as more than `limit` bytes have come. Room for
// the file's size as `st` gives it is made at once.
base::Result<std::string> read_all(int fd, const struct stat& st, std::size_t limit, std::string_view too_large);

}  // namespace platform
