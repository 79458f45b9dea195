// Replacing the running AppImage file with a downloaded release.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace app_update {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotInArchive = "binary for the current target not found in the archive";

// Puts `package` in place of the AppImage file at `appimage` (a symbolic link
// is followed, so its target is replaced). The package is either an AppImage
// (ELF, at least 53 bytes) or a gzip-compressed tar archive, from which the
// first regular file whose name has the extension "AppImage" is taken.
//
// The new program is written to a temporary file beside the AppImage
// (".<name>.update-XXXXXX", mode 0600, locked with flock(2) until it has been
// renamed or removed), flushed to disk, given the old file's permissions and
// renamed over it, so the old program stays whole and in place until the new
// one replaces it at once; on any failure the temporary file is removed and
// the AppImage is untouched.
// Failures: kInvalidBinaryFormat, kBinaryNotInArchive, or the operating
// system's (or the archive reader's) error text.
base::Status replace_appimage(const std::filesystem::path& appimage, std::string_view package);

// Removes what replacements of the AppImage at `appimage` that were cut off
// (the process ended, or the machine, halfway) left beside it: their
// temporary files, each as large as the AppImage. Only a file whose name is
// exactly such a temporary file's, that is a regular file (not reached
// through a link), is the user's own and is not locked, is removed: the
// folder may be shared, and a second copy of the program may be writing its
// own update there now. Anything that cannot be looked at stays. Any thread.
void remove_update_leftovers(const std::filesystem::path& appimage);

}  // namespace app_update
