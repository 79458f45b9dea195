#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/package.hpp"
#include "installer/package_internal.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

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

constexpr std::uint64_t kSaturated = 0xFFFFFFFF;

// Resolves the saturated values among `values` from the zip64 field of an
// extra-field block (the values it holds are the saturated ones, in order).
// False when a saturated value is missing.
bool resolve_zip64(std::string_view bytes, std::uint64_t field, std::uint64_t end,
                   std::initializer_list<std::uint64_t*> values) {
  while (end - field >= 4) {
    std::uint64_t id = read_le(bytes, field, 2);
    std::uint64_t length = read_le(bytes, field + 2, 2);
    if (end - field - 4 < length) break;
    if (id == 0x0001) {
      std::uint64_t at = field + 4;
      for (std::uint64_t* value : values) {
        if (*value != kSaturated) continue;
        if (field + 4 + length - at < 8) return false;
        *value = read_le(bytes, at, 8);
        at += 8;
      }
      return true;
    }
    field += 4 + length;
  }
  for (std::uint64_t* value : values)
    if (*value == kSaturated) return false;
  return true;
}

// An entry as its central-directory record stores it.
struct CentralRecord {
  bool nul_name = false;  // the stored name holds a NUL byte
  std::string_view name;  // the stored name
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
};

struct CentralDirectory {
  std::uint64_t start = 0;  // where the directory begins: the end of the entries' data
  std::vector<CentralRecord> records;
};

// libzip hands out entry names with NUL bytes turned into blanks and does
// not tell where an entry's local record begins, so the central directory
// is walked here too: its `count` records in order, zip64 values resolved.
// None when it cannot be walked.
std::optional<CentralDirectory> read_central_directory(std::string_view bytes, std::uint64_t count) {
  constexpr std::size_t kEocdSize = 22;
  if (bytes.size() < kEocdSize) return std::nullopt;
  std::size_t lowest = bytes.size() > kEocdSize + 0xFFFF ? bytes.size() - kEocdSize - 0xFFFF : 0;
  std::size_t eocd = std::string_view::npos;
  for (std::size_t at = bytes.size() - kEocdSize + 1; at-- > lowest;) {
    if (read_le(bytes, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  std::uint64_t cd_size = read_le(bytes, eocd + 12, 4);
  std::uint64_t cd_end = eocd;
  if (eocd >= 20 && read_le(bytes, eocd - 20, 4) == 0x07064b50) {
    std::uint64_t z64 = read_le(bytes, eocd - 20 + 8, 8);
    // The zip64 record sits right before its locator when nothing precedes
    // the archive; otherwise trust the recorded offset.
    std::uint64_t z64_at = eocd - 20 >= 56 && read_le(bytes, eocd - 20 - 56, 4) == 0x06064b50 ? eocd - 20 - 56 : z64;
    if (z64_at > bytes.size() || bytes.size() - z64_at < 56 || read_le(bytes, z64_at, 4) != 0x06064b50)
      return std::nullopt;
    cd_size = read_le(bytes, z64_at + 40, 8);
    cd_end = z64_at;
  }
  if (cd_size > cd_end) return std::nullopt;
  CentralDirectory directory;
  directory.start = cd_end - cd_size;
  std::uint64_t at = directory.start;
  directory.records.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > cd_end || cd_end - at < 46 || read_le(bytes, at, 4) != 0x02014b50) return std::nullopt;
    std::uint64_t name_length = read_le(bytes, at + 28, 2);
    std::uint64_t extra_length = read_le(bytes, at + 30, 2);
    std::uint64_t comment_length = read_le(bytes, at + 32, 2);
    if (cd_end - at - 46 < name_length + extra_length) return std::nullopt;
    CentralRecord record;
    record.name = bytes.substr(at + 46, name_length);
    record.nul_name = record.name.find('\0') != std::string_view::npos;
    record.compressed_size = read_le(bytes, at + 20, 4);
    record.size = read_le(bytes, at + 24, 4);
    record.local_offset = read_le(bytes, at + 42, 4);
    // Values that do not fit 32 bits are in the zip64 extra field.
    std::uint64_t extra = at + 46 + name_length;
    if (!resolve_zip64(bytes, extra, extra + extra_length,
                       {&record.size, &record.compressed_size, &record.local_offset}))
      return std::nullopt;
    directory.records.push_back(record);
    at += 46 + name_length + extra_length + comment_length;
  }
  return directory;
}

// Refuses entries whose local records (header and data) share bytes, such
// as several records pointing at one stream or a header inside another
// entry's data: each must end before the next begins, the last before the
// central directory. Then each local header must carry its central
// record's name and sizes (with a data descriptor, sizes may be zero).
// libzip checks none of this unless opened with ZIP_CHECKCONS, which also
// refuses archives Info-ZIP writes to a pipe (their zip64 local headers
// need a newer version than their central records say).
base::Status check_layout(zip_t* archive, std::string_view bytes, const CentralDirectory& directory) {
  const std::vector<CentralRecord>& records = directory.records;
  auto name_of = [&](std::size_t index) {
    const char* name = zip_get_name(archive, index, 0);
    return std::string(name ? name : records[index].name);
  };
  std::vector<std::uint64_t> ends(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CentralRecord& record = records[i];
    std::uint64_t at = record.local_offset;
    if (at > directory.start || directory.start - at < 30 || read_le(bytes, at, 4) != 0x04034b50)
      return base::fail("Entry " + name_of(i) + " has no local header");
    std::uint64_t header = 30 + read_le(bytes, at + 26, 2) + read_le(bytes, at + 28, 2);
    if (directory.start - at < header || directory.start - at - header < record.compressed_size)
      return base::fail("Entry " + name_of(i) + " overlaps the central directory");
    ends[i] = at + header + record.compressed_size;
  }

  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return records[x].local_offset < records[y].local_offset;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (records[order[i]].local_offset < ends[order[i - 1]])
      return base::fail("Entry " + name_of(order[i]) + " overlaps entry " + name_of(order[i - 1]));
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    const CentralRecord& record = records[i];
    std::uint64_t at = record.local_offset;
    bool descriptor = (read_le(bytes, at + 6, 2) & 0x08) != 0;
    std::uint64_t compressed = read_le(bytes, at + 18, 4);
    std::uint64_t size = read_le(bytes, at + 22, 4);
    std::uint64_t name_length = read_le(bytes, at + 26, 2);
    std::uint64_t extra = at + 30 + name_length;
    bool same = bytes.substr(at + 30, name_length) == record.name &&
                resolve_zip64(bytes, extra, extra + read_le(bytes, at + 28, 2), {&size, &compressed});
    for (auto [local, central] : {std::pair{size, record.size}, std::pair{compressed, record.compressed_size}})
      same = same && (local == central || (descriptor && local == 0));
    if (!same) return base::fail("The local header of " + name_of(i) + " disagrees with the central directory");
  }
  return {};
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

// Writes one entry, which must unpack to exactly `declared` bytes; adds
// them to `written`.
base::Status write_entry(zip_file_t* entry, const fs::path& output, std::optional<std::uint32_t> mode,
                         const std::string& name, std::uint64_t declared, std::uint64_t& written) {
  std::error_code ec;
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return base::fail(ec.message());
  }
  platform::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::fail(platform::errno_error(errno).context("Failed to write " + output.string()));

  auto wrong_size = [&] {
    return base::Error(name + " does not unpack to the " + std::to_string(declared) + " bytes the archive declares")
        .context(kExtractFailed);
  };
  std::vector<char> buffer(1 << 16);
  std::uint64_t unpacked = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return base::fail(zip_file_strerror(entry));
    if (n == 0) break;
    // Nothing past the declared size is written.
    if (static_cast<std::uint64_t>(n) > declared - unpacked) return base::fail(wrong_size());
    TRY(platform::write_all(fd.get(), buffer.data(), static_cast<std::size_t>(n)));
    unpacked += static_cast<std::uint64_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
  if (unpacked != declared) return base::fail(wrong_size());
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode & 07777)) != 0)
    return base::fail(platform::errno_error(errno));
  return fd.close();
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
    } else if (part != "." && !part.empty()) {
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
    return base::fail(std::move(cause).context(kNotZip));
  }
  zip_error_fini(&error);

  auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive.get(), 0));
  if (count > limits.max_entries) return base::fail(entry_count_error(limits.max_entries).context(kExtractFailed));
  std::optional<CentralDirectory> directory = read_central_directory(bytes, count);
  for (zip_uint64_t index = 0; directory && index < count; ++index) {
    // The walk must see the entries libzip reads.
    zip_stat_t st;
    const CentralRecord& record = directory->records[index];
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE) || st.size != record.size || st.comp_size != record.compressed_size)
      directory.reset();
  }
  if (!directory) return base::fail(base::Error("The central directory cannot be read").context(kNotZip));
  if (auto layout = check_layout(archive.get(), bytes, *directory); !layout)
    return base::fail(std::move(layout).error().context(kNotZip));

  std::uint64_t written = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return base::fail(zip_strerror(archive.get()));

    const char* stored = zip_get_name(archive.get(), index, 0);
    if (!stored) return base::fail(zip_strerror(archive.get()));
    const CentralRecord& record = directory->records[index];
    if (record.nul_name) continue;
    std::optional<std::string> name = zip_safe_name(stored);
    if (!name || zip_skipped_by_name(*name)) continue;

    fs::path output = destination / *name;
    if (name->ends_with('/') || name->ends_with('\\')) {
      std::error_code ec;
      fs::create_directories(output, ec);
      if (ec) return base::fail(ec.message());
      continue;
    }
    // Each entry writes exactly its declared size, so counting that before
    // it is written keeps the total under the cap.
    if (record.size > limits.max_bytes - written)
      return base::fail(unpacked_size_error(limits.max_bytes).context(kExtractFailed));
    TRY(write_entry(entry.get(), output, entry_mode(archive.get(), index), *name, record.size, written));
  }
  return {};
}

}  // namespace installer
