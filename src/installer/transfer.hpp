// Bringing an archive package into the staging folder: downloaded over HTTP
// or HTTPS, or copied from a local file, reporting "downloading" with byte
// counts.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "installer/progress.hpp"
#include "models/catalog.hpp"

namespace installer {

// Fetches the package's downloadUrl into `destination` (created or
// truncated): "http://" and "https://" addresses over the network, anything
// else as a local file ("file://" dropped). On failure whatever was written
// stays; the staging folder takes it away.
// Errors: "This package has no download URL"; the HTTP client's error for a
// request that could not be sent; "Download failed for <address>" over a
// status error; "Failed to create the download file" over the system error;
// "The download was interrupted" over the cause; write failures alone.
base::Status download(const models::PlatformPackage& package, const std::filesystem::path& destination,
                      Progress& progress);

// Copies a local package file with byte progress. With a progress pace set,
// the copy runs in about 24 chunks spread over three times the pace.
// The source must be a regular file (following links).
// Errors: "Failed to read <source>" over the cause; "Failed to create the
// download file"; "The download was interrupted" over a read error; write
// failures alone.
base::Status copy_file_with_progress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     Progress& progress);

}  // namespace installer
