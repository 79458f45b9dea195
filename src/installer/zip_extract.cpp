#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "elevation/private_dir.hpp"
#include "installer/package.hpp"
#include "installer/package_internal.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// libzip hands out entry names with NUL bytes turned into blanks, so the
// stored names are looked up in the central directory here. Returns, per
// entry in central-directory order, whether its stored name holds a NUL; an
// empty list when the directory cannot be walked (libzip then decides).
std::vector<bool> names_with_nul(std::string_view bytes, std::uint64_t count) {
  constexpr std::size_t kEocdSize = 22;
  if (bytes.size() < kEocdSize) return {};
  std::size_t lowest = bytes.size() > kEocdSize + 0xFFFF ? bytes.size() - kEocdSize - 0xFFFF : 0;
  std::size_t eocd = std::string_view::npos;
  for (std::size_t at = bytes.size() - kEocdSize + 1; at-- > lowest;) {
    if (read_le(bytes, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return {};
  std::uint64_t cd_size = read_le(bytes, eocd + 12, 4);
  std::uint64_t cd_end = eocd;
  if (eocd >= 20 && read_le(bytes, eocd - 20, 4) == 0x07064b50) {
    std::uint64_t z64 = read_le(bytes, eocd - 20 + 8, 8);
    // The zip64 record sits right before its locator when nothing precedes
    // the archive; otherwise trust the recorded offset.
    std::uint64_t z64_at = eocd - 20 >= 56 && read_le(bytes, eocd - 20 - 56, 4) == 0x06064b50 ? eocd - 20 - 56 : z64;
    if (z64_at + 56 > bytes.size() || read_le(bytes, z64_at, 4) != 0x06064b50) return {};
    cd_size = read_le(bytes, z64_at + 40, 8);
    cd_end = z64_at;
  }
  if (cd_size > cd_end) return {};
  std::uint64_t at = cd_end - cd_size;
  std::vector<bool> result;
  result.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd_end || read_le(bytes, at, 4) != 0x02014b50) return {};
    std::uint64_t name_length = read_le(bytes, at + 28, 2);
    std::uint64_t extra_length = read_le(bytes, at + 30, 2);
    std::uint64_t comment_length = read_le(bytes, at + 32, 2);
    if (at + 46 + name_length > cd_end) return {};
    result.push_back(std::memchr(bytes.data() + at + 46, '\0', name_length) != nullptr);
    at += 46 + name_length + extra_length + comment_length;
  }
  return result;
}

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

base::Status write_entry(zip_file_t* entry, const fs::path& output, std::optional<std::uint32_t> mode) {
  std::error_code ec;
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return base::fail(ec.message());
  }
  FdGuard fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::fail(elevation::errno_error(errno).context("Failed to write " + output.string()));

  std::vector<char> buffer(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return base::fail(zip_file_strerror(entry));
    if (n == 0) break;
    TRY(write_all(fd.get(), buffer.data(), static_cast<std::size_t>(n)));
  }
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode & 07777)) != 0)
    return base::fail(elevation::errno_error(errno));
  return fd.close();
}

}  // namespace

std::optional<std::string> zip_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/')) return std::nullopt;
  long depth = 0;
  for (std::string_view part : split_path(name)) {
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return std::string(name);
}

bool zip_skipped_by_name(std::string_view name) {
  for (std::string_view part : split_path(name))
    if (part == "__MACOSX" || part.starts_with("._")) return true;
  return false;
}

base::Status extract_zip(const fs::path& archive_path, const fs::path& destination) {
  std::string bytes = TRY(read_file(archive_path));

  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_t, ZipCloser> archive;
  if (bytes.empty()) {
    // libzip opens an empty source as a new, empty archive; an empty file is
    // no archive at all.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
  } else if (zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error)) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    base::Error cause(zip_error_strerror(&error));
    zip_error_fini(&error);
    return base::fail(std::move(cause).context("The downloaded package is not a valid zip archive"));
  }
  zip_error_fini(&error);

  auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive.get(), 0));
  std::vector<bool> nul_names = names_with_nul(bytes, count);
  for (zip_uint64_t index = 0; index < count; ++index) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return base::fail(zip_strerror(archive.get()));

    const char* stored = zip_get_name(archive.get(), index, 0);
    if (!stored) return base::fail(zip_strerror(archive.get()));
    if (index < nul_names.size() && nul_names[index]) continue;
    std::optional<std::string> name = zip_safe_name(stored);
    if (!name || zip_skipped_by_name(*name)) continue;

    fs::path output = destination / *name;
    if (name->ends_with('/') || name->ends_with('\\')) {
      std::error_code ec;
      fs::create_directories(output, ec);
      if (ec) return base::fail(ec.message());
      continue;
    }
    TRY(write_entry(entry.get(), output, entry_mode(archive.get(), index)));
  }
  return {};
}

}  // namespace installer
