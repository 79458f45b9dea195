/*
 * Fetches a package archive to destination. A local path is copied; a web address is streamed
 * through the catalog's HTTP client with a byte limit. The file is opened only when the stream
 * starts, or after a success whose start was never signalled. Chunks are written as they arrive
 * and counted through ByteProgress. writing_failed and whether bytes was created together decide
 * which context a failure carries.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "catalog/address.hpp"
#include "catalog/fetch.hpp"
#include "installer/package_internal.hpp"
#include "installer/transfer.hpp"
#include "platform/system.hpp"

namespace installer {

base::Status download(const models::PlatformPackage& package, const std::filesystem::path& destination,
                      Progress& progress, std::uint64_t max_bytes) {
  if (!package.download_url) return base::fail("This package has no download URL");
  const std::string& address = *package.download_url;
  if (!catalog::is_web_address(address))
    return copy_file_with_progress(std::string(catalog::local_path_of(address)), destination, progress, max_bytes);

  net::Client client = TRY(catalog::build_client(max_bytes));

  platform::UniqueFd file;
  std::optional<ByteProgress> bytes;
  bool writing_failed = false;
  auto open_destination = [&](std::optional<std::uint64_t> total) -> base::Status {
    // O_TRUNC empties a file already at destination, and the 0666 mode is narrowed by the process
    // umask.
    file = platform::UniqueFd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      writing_failed = true;
      return base::fail(platform::errno_error(errno).context("Failed to create the download file"));
    }
    bytes.emplace(ByteProgress::begin(progress, total));
    return {};
  };

  net::StreamHandlers handlers;
  // The destination is created once the answer is known to be a success,
  // so an error status leaves no file behind.
  handlers.on_start = open_destination;
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    if (auto written = platform::write_all(file.get(), chunk.data(), chunk.size()); !written) {
      writing_failed = true;
      return written;
    }
    bytes->advance(chunk.size());
    return {};
  };

  // On failure, a local write or create error passes on unchanged. Before the start callback ran,
  // the address is added as context only when the error carries an HTTP status. After it ran, the
  // download counts as interrupted.
  auto answered = client.get_stream(address, {}, handlers);
  if (!answered) {
    base::Error error = std::move(answered).error();
    if (writing_failed) return base::fail(std::move(error));
    if (!bytes) {
      if (error.http_status()) return base::fail(std::move(error).context("Download failed for " + address));
      return base::fail(std::move(error));
    }
    return base::fail(std::move(error).context("The download was interrupted"));
  }
  // A success that never called on_start still leaves an empty file and finished progress.
  if (!bytes) TRY(open_destination(std::nullopt));
  // The close is checked, so an error reported only at close still fails the download.
  TRY(file.close());
  bytes->finish();
  return {};
}

}  // namespace installer
