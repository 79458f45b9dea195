#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.hpp"
#include "base/text.hpp"
#include "installer/package.hpp"
#include "installer/package_internal.hpp"
#include "installer/transfer.hpp"
#include "installer/unpack_writer.hpp"
#include "installer/zip_directory.hpp"
#include "platform/files.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

// Mode bits from the external attributes, as zip tools store them: the
// high half for archives made on Unix, the MS-DOS attribute byte otherwise.
std::optional<std::uint32_t> entry_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? (S_IFDIR | 0775) : (S_IFREG | 0664);
    if (attributes & 0x01) mode &= ~static_cast<std::uint32_t>(0222);
    return mode;
  }
  return std::nullopt;
}

// Unpacks one entry, which must unpack to exactly `declared` bytes, handing
// its data to `out` as it arrives.
template <class Out>
base::Status unpack_entry(zip_file_t* entry, const std::string& name, std::uint64_t declared, Out&& out) {
  auto wrong_size = [&] {
    return base::Error(name + " does not unpack to the " + std::to_string(declared) + " bytes the archive declares")
        .context(kExtractFailed);
  };
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(declared + 1, 1 << 16)));
  std::uint64_t unpacked = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return base::fail(zip_file_strerror(entry));
    if (n == 0) break;
    // Nothing past the declared size is written.
    if (static_cast<std::uint64_t>(n) > declared - unpacked) return base::fail(wrong_size());
    TRY(out(buffer.data(), static_cast<std::size_t>(n)));
    unpacked += static_cast<std::uint64_t>(n);
  }
  if (unpacked != declared) return base::fail(wrong_size());
  return {};
}

// The components of an entry's name as the system walks them ("." left
// out, ".." kept), and where they lead: the entry's place below the
// destination.
struct EntryPath {
  std::vector<std::string> walked;
  std::vector<std::string> place;
};

EntryPath entry_path(std::string_view name) {
  EntryPath path;
  for (std::string_view part : platform::path_parts(name)) {
    if (part == ".") continue;
    path.walked.emplace_back(part);
    if (part != "..") path.place.emplace_back(part);
    else if (!path.place.empty()) path.place.pop_back();
  }
  return path;
}

}  // namespace

std::optional<std::string> zip_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/')) return std::nullopt;
  long depth = 0;
  for (std::string_view part : platform::path_parts(name)) {
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (part != ".") {
      ++depth;
    }
  }
  return std::string(name);
}

bool zip_skipped_by_name(std::string_view name) {
  for (std::string_view part : platform::path_parts(name))
    if (part == "__MACOSX" || part.starts_with("._")) return true;
  return false;
}

base::Status extract_zip(const fs::path& archive_path, const fs::path& destination,
                         const ExtractLimits& limits) {
  constexpr const char* kNotZip = "The downloaded package is not a valid zip archive";
  // libzip reads the archive from memory, so it is read whole: no larger
  // than a download may be, which fstat finds before anything is read.
  std::string bytes = TRY(platform::read_regular_file(
      archive_path, static_cast<std::size_t>(MAX_PACKAGE_BYTES),
      "The downloaded package exceeds the limit of " + base::byte_size_text(MAX_PACKAGE_BYTES)));

  zip_error_t error;
  zip_error_init(&error);
  base::Owned<zip_t, zip_discard> archive;
  if (bytes.empty()) {
    // libzip opens an empty source as a new, empty archive; an empty file is
    // no archive at all.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
  } else if (base::Owned<zip_source_t, zip_source_free> source{
                 zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error)}) {
    archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    if (archive) source.release();  // the archive's now
  }
  if (!archive) {
    base::Error cause(zip_error_strerror(&error));
    zip_error_fini(&error);
    return base::fail(std::move(cause).context(kNotZip));
  }
  zip_error_fini(&error);

  auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive.get(), 0));
  if (count > limits.max_entries) return base::fail(entry_count_error(limits.max_entries).context(kExtractFailed));
  const CentralDirectory directory = TRY_CTX(read_zip_directory(archive.get(), bytes, count), kNotZip);

  std::uint64_t written = 0;
  std::optional<UnpackWriter> writer;  // opened at the first entry not skipped
  for (zip_uint64_t index = 0; index < count; ++index) {
    base::Owned<zip_file_t, zip_fclose> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return base::fail(zip_strerror(archive.get()));

    const char* stored = zip_get_name(archive.get(), index, 0);
    if (!stored) return base::fail(zip_strerror(archive.get()));
    const CentralRecord& record = directory.records[index];
    if (record.nul_name) continue;
    std::optional<std::string> name = zip_safe_name(stored);
    if (!name || zip_skipped_by_name(*name)) continue;
    // Every component counts, ".." included: the system walks them all.
    const EntryPath path = entry_path(*name);
    if (auto fits = check_entry_path(destination, *name, path.walked.size()); !fits)
      return base::fail(std::move(fits).error().context(kExtractFailed));
    if (!writer) writer = TRY(UnpackWriter::open(destination));

    // The folders on the way are made as for a tar.gz entry, and refused
    // as there: one that is a link an earlier entry made is never followed.
    auto open_folder = [&](std::size_t count) {
      return with_context(writer->open_folder(path.walked, count), kExtractFailed);
    };
    if (name->ends_with('/') || name->ends_with('\\')) {
      TRY(open_folder(path.walked.size()));
      continue;
    }
    const fs::path output = destination / *name;
    const std::string write_failed = "Failed to write " + output.string();
    // A name that leads to a folder ("a/..") is no place for a file.
    if (path.walked.empty() || path.walked.back() == "..") {
      TRY(open_folder(path.walked.size()));
      return base::fail(platform::errno_error(EISDIR).context(write_failed));
    }
    // Each entry writes exactly its declared size, so counting that before
    // it is written keeps the total under the cap.
    if (record.size > limits.max_bytes - written)
      return base::fail(unpacked_size_error(limits.max_bytes).context(kExtractFailed));
    const platform::UniqueFd parent = TRY(open_folder(path.walked.size() - 1));
    const std::string& leaf = path.walked.back();
    const std::optional<std::uint32_t> mode = entry_mode(archive.get(), index);

    if (mode && S_ISLNK(*mode)) {
      // A symbolic link, as zip tools store one: its text is the data.
      if (record.size > kMaxLinkText) return base::fail(link_too_long(*name, record.size).context(kExtractFailed));
      std::string target;
      auto keep = [&](const char* data, std::size_t size) -> base::Status {
        target.append(data, size);
        return {};
      };
      TRY(unpack_entry(entry.get(), *name, record.size, keep));
      TRY_CTX(check_link(*name, path.place, target), kExtractFailed);
      TRY_CTX(UnpackWriter::make_link(parent.get(), leaf, target), write_failed);
      written += record.size;
      continue;
    }

    platform::UniqueFd fd = TRY_CTX(UnpackWriter::create_file(parent.get(), leaf, 0666), write_failed);
    auto write = [&](const char* data, std::size_t size) { return platform::write_all(fd.get(), data, size); };
    TRY(unpack_entry(entry.get(), *name, record.size, write));
    written += record.size;
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode & 07777)) != 0)
      return base::fail(platform::errno_error(errno));
    TRY(fd.close());
  }
  return {};
}

}  // namespace installer
