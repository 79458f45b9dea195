// Bringing an archive package into the staging folder: downloaded over HTTP
// or HTTPS, or copied from a local file, reporting "downloading" with byte
// counts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "installer/progress.hpp"
#include "models/catalog.hpp"

namespace installer {

// The most bytes a downloaded package may have. A package is an archive of
// one OFX bundle: real ones take tens to a few hundred MiB (the install
// benchmark's 256 MiB package is already large), so 2 GiB is far above any
// of them, while a server that sends without end can no longer fill the
// temporary folder the staging lives in.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{2} << 30;

// Fetches the package's downloadUrl into `destination` (created or
// truncated): "http://" and "https://" addresses over the network, anything
// else as a local file ("file://" dropped, copied as copy_file_with_progress
// does). A download stops as soon as it passes `max_bytes` (an announced
// length, or a local file's size, past it fails before the file is
// created). On failure whatever was written stays; the staging folder takes
// it away.
// Errors: "This package has no download URL"; the HTTP client's error for a
// request that could not be sent or a body announced past the limit;
// "Download failed for <address>" over a status error; "Failed to create the
// download file" over the system error; "The download was interrupted" over
// the cause (the client's size error among them); write failures alone.
base::Status download(const models::PlatformPackage& package, const std::filesystem::path& destination,
                      Progress& progress, std::uint64_t max_bytes = MAX_PACKAGE_BYTES);

// Copies a local package file with byte progress. With a progress pace set,
// the copy runs in about 24 chunks spread over three times the pace.
// The source must be a regular file (following links) of at most
// `max_bytes`; one that grows past it while it is copied stops there.
// Errors: "Failed to read <source>" over the cause, "the file exceeds the
// limit of LIMIT" among them (before the destination is created);
// "Failed to create the download file"; "The download was interrupted" over
// a read error or that limit's text; write failures alone.
base::Status copy_file_with_progress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     Progress& progress, std::uint64_t max_bytes = MAX_PACKAGE_BYTES);

}  // namespace installer
