// Building blocks that turn a fetched package into a checked bundle folder:
// the checksum, zip and gzip-tar extraction, the bundle search, the bundle's
// name and identifier check, its version, and folder copies. All are plain
// blocking calls on the caller's thread; none reports progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/catalog.hpp"

namespace installer {

// Checks the file's SHA-256 against `expected` (hex, ASCII case ignored, used
// exactly as given: nothing is trimmed).
// Errors: "Failed to read the downloaded package" over the system error;
// "Checksum mismatch. Expected <expected>, got <actual>".
base::Status verify_checksum(const std::filesystem::path& archive, std::string_view expected);

// The SHA-256 of a file as 64 lower-case hex digits.
base::Result<std::string> sha256_file(const std::filesystem::path& path);

// What one package may unpack to at most. The figures are far above any
// real plugin bundle (a few hundred files, tens of megabytes) and keep a
// hostile package from filling the file system behind the staging folder.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{4} << 30;  // 4 GiB
inline constexpr std::uint64_t kMaxExtractedEntries = 100'000;
// How many levels deep (the components of its path) an unpacked entry may
// lie below the extraction folder. Real bundles go a dozen levels deep. The
// bundle checks, the copy and the removal of the staging folder walk the
// tree by path, holding an open folder for each level, so the depth stays
// far below the open files a process may have (1024 by default).
inline constexpr std::size_t kMaxPathDepth = 128;

struct ExtractLimits {
  // The sum of the sizes of the files written (the holes of sparse files
  // included).
  std::uint64_t max_bytes = kMaxExtractedBytes;
  // The entries of the archive, skipped ones included.
  std::uint64_t max_entries = kMaxExtractedEntries;
};

// Unpacks a zip archive into `destination`, in central-directory order.
// The archive is read into memory whole, so a file larger than a package
// download may be (MAX_PACKAGE_BYTES) is refused before it is read ("The
// downloaded package exceeds the limit of 2 GiB").
// Entries with an unsafe name (absolute, NUL, escaping through ".."), and
// entries with a "__MACOSX" or "._*" component, are skipped. A symbolic-link
// entry (Unix mode S_IFLNK with the link's text as its data, as `zip -y`
// stores one) becomes a symbolic link under the rules of tar.gz links: one
// whose text is empty or longer than PATH_MAX allows, or leads out of the
// destination, is an error ("Failed to extract the downloaded package:
// <name> links to <text>, outside the package"), and so is an entry that
// would be written through a link an earlier entry made. Before anything is
// written the archive is refused when entries' local records
// overlap or a local header disagrees with its central record ("The
// downloaded package is not a valid zip archive: Entry <b> overlaps entry
// <a>"); an entry that does not unpack to its declared size stops the
// extraction ("Failed to extract the downloaded package: <name> does not
// unpack to the <n> bytes the archive declares"), as do the limits.
base::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const ExtractLimits& limits = {});

// Unpacks a gzip-compressed tar archive into `destination`. Leading "/" and
// "." components are dropped, entries with a ".." component skipped; device
// nodes, FIFOs and sockets are skipped; an entry that would be written through
// a symbolic link, or a link whose target leaves the destination, is an error.
// A hard link to a symbolic link is checked where it lands, as the link
// would be. Permission bits are kept without set-id and sticky bits,
// modification times are kept, owners and extended attributes are not
// restored.
//
// Both stop past the limits: "Failed to extract the downloaded package: The
// package unpacks to more than 4 GiB" / "... holds more than 100000
// entries". Both refuse, before anything is made for it, an entry (or a
// tar hard link's target) nested more than kMaxPathDepth levels deep ("...:
// PATH is nested 3000 levels deep; a package may nest its files at most 128
// levels deep") or whose whole path below the destination would be longer
// than PATH_MAX allows ("...: PATH is too long for this system: its path
// would be 5070 bytes, more than the 4095 that PATH_MAX allows"); PATH is
// the entry's path, cut after 60 characters. So every later step can walk what
// was unpacked. What was written stays for the caller to remove.
base::Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            const ExtractLimits& limits = {});

// The first folder (not a link) named "*.ofx.bundle" in a depth-first walk
// of `directory` that lists each folder before its contents, down to six
// levels below it; the walk stops at the first match.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& directory);

// The bundle folder's name must be the package's bundleName and the
// identifier in its Contents/Info.plist (when it has one) the package's
// bundleIdentifier.
base::Status verify_bundle(const std::filesystem::path& bundle, const models::PlatformPackage& package);

// The bundle's version from Contents/Info.plist (CFBundleShortVersionString,
// else CFBundleVersion), trimmed; none when missing, unreadable or blank.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// Refuses a bundle that holds a symbolic link pointing outside the bundle
// folder (absolute, or climbing above it), so a privileged copy never carries
// such a link into the plugin folder.
base::Status check_bundle_links(const std::filesystem::path& bundle);

// Recursive copy of a folder; links are followed to their files (a link to a
// folder, a dangling link or a special file fails the copy). Every failure
// names the path it failed on ("<path>: No such file or directory").
base::Status copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// The local folder a "bundleDir" package names ("file://" dropped).
// Errors: "This package has no source path"; "Source bundle not found at " +
// path; "Failed to read " + path over "Not a folder" for anything else.
base::Result<std::filesystem::path> local_source_path(const models::PlatformPackage& package);

}  // namespace installer
