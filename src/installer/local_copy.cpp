/*
 * Copies a local file to `destination` while reporting its bytes through ByteProgress, refusing
 * any source that is not a regular file or is larger than `max_bytes`. The limit is checked twice:
 * against the size seen at open, and against the bytes actually read, in case the file grows
 * during the copy. When pacing_budget() is positive and the file is not empty, reads come in about
 * kPacedChunks pieces. After each piece the loop sleeps on the progress clock, so the copy spreads
 * over the budget. On failure, whatever was already written stays in the destination.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "installer/package_internal.hpp"
#include "installer/transfer.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace installer {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kPacedChunks = 24;

}  // namespace

base::Status copy_file_with_progress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     Progress& progress, std::uint64_t max_bytes) {
  const std::string read_failed = "Failed to read " + platform::display_path(source);
  // Only a regular file is a package: a device or FIFO named by the catalog
  // would never end or never start, and one that streams fails at its first
  // silence (EAGAIN) instead of being asked again without end.
  const platform::OpenedFile in =
      TRY_CTX(platform::open_regular_file(source, platform::FolderRefusal::NotARegularFile), read_failed);
  const auto size = static_cast<std::uint64_t>(in.status.st_size);
  const std::string too_large = platform::file_too_large_text(max_bytes);
  if (size > max_bytes) return base::fail(base::Error(too_large).context(read_failed));

  platform::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0)
    return base::fail(platform::errno_error(errno).context("Failed to create the download file"));

  ByteProgress bytes = ByteProgress::begin(progress, size);

  const auto budget = pacing_budget();
  const bool paced = budget.count() > 0 && size > 0;
  std::size_t chunk = kChunk;
  // Under pacing, a 1,200,000-byte file is read in chunks of 50,000 bytes; a file under 24 bytes
  // gets chunks of 1 byte through the max.
  if (paced) chunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, size / kPacedChunks));
  std::vector<char> buffer;
  try {
    buffer.resize(chunk);
  } catch (const std::bad_alloc&) {
    return base::fail(platform::errno_error(ENOMEM));
  }

  const base::SteadyClock& clock = progress.clock();
  const auto start = clock.now();
  const double budget_seconds = std::chrono::duration<double>(budget).count();
  for (;;) {
    ssize_t n = ::read(in.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(platform::errno_error(errno).context("The download was interrupted"));
    }
    if (n == 0) {
      // Closing before finish() means an error reported by close fails the copy instead of the
      // progress showing it as done.
      TRY(out.close());
      bytes.finish();
      return {};
    }
    // A file that grows while it is copied stops at the limit too.
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.received())
      return base::fail(base::Error(too_large).context("The download was interrupted"));
    TRY(platform::write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)));
    bytes.advance(static_cast<std::uint64_t>(n));
    if (paced) {
      // The fraction is capped at 1 because a growing file can deliver more than the size seen at
      // open.
      double fraction = std::min(1.0, static_cast<double>(bytes.received()) / static_cast<double>(size));
      auto target = std::chrono::duration<double>(budget_seconds * fraction);
      auto elapsed = clock.now() - start;
      // With a 2 s budget and half the bytes received, the target is 1 s; if 0.4 s have passed,
      // the loop sleeps 0.6 s.
      if (elapsed < target)
        clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(target - elapsed));
    }
  }
}

}  // namespace installer
