// Builds test packages with the same libraries the installer reads them
// with: zip archives (libzip), gzip-compressed tar archives (libarchive) and
// property lists (libplist), plus bundle folders on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct ZipEntry {
  std::string name{};  // stored exactly; may hold "\0" (patched in afterwards)
  std::string data{};
  std::optional<std::uint32_t> unix_mode{};  // full st_mode (type and permission bits)
  bool directory = false;
};

// The bytes of a zip archive with the entries in this order; the same
// entries always give the same bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

// A zip archive laid out field by field, for archives no zip tool writes:
// entries whose central-directory records share or overlap local data, or
// whose declared size is not the size of their data.
struct RawZipEntry {
  std::string name{};
  std::string data{};  // content before compression
  bool deflate = true;  // when deflate makes the data smaller; stored otherwise
  std::optional<std::uint64_t> declared_size{};  // in both headers; default data.size()
  bool local = true;  // false: only a central-directory record is written
  // As zip tools writing to a pipe do: a data descriptor after the data
  // carries the sizes and CRC (zero in the local header)...
  bool descriptor = false;
  // ...and the local header may ask for a newer version than the central
  // record (20).
  std::uint16_t local_version_needed = 20;
};
struct RawZipCentral {
  std::size_t entry = 0;                  // index into the entries
  std::optional<std::uint64_t> offset{};  // local-header offset; default where the entry's record was written
  std::optional<std::uint64_t> declared_size{};  // in this record only; default the entry's
};
// The local records of the entries with `local` set, in order, then one
// central-directory record per `central` item (default: each written entry
// once, in order) and the end record.
std::string make_raw_zip(const std::vector<RawZipEntry>& entries, const std::vector<RawZipCentral>& central = {});
// The local record (header and data) make_raw_zip writes for an entry.
std::string raw_zip_local_record(const RawZipEntry& entry);

enum class TarKind { File, Directory, Symlink, Hardlink, CharDevice, BlockDevice, Fifo, Socket };

struct TarEntry {
  std::string path{};
  TarKind kind = TarKind::File;
  std::string data{};    // file content
  std::optional<std::int64_t> sparse_size{};  // a sparse file of this size, `data` at its start
  std::string link{};      // symlink or hardlink target
  mode_t perm = 0644;
  std::int64_t mtime = 1'600'000'000;
};

// The bytes of a tar archive (pax format) with the entries in this order,
// compressed with gzip unless `gzip` is false; the same entries always give
// the same bytes.
std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = true);

// An entry of a package of either kind, for trees that both kinds carry.
struct PackageItem {
  enum Kind { File, Folder, Link } kind = File;
  std::string path{};
  std::string text{};  // a file's data, a link's target
  mode_t perm = 0644;  // a file's permission bits (folders are 0755)
};
enum class ArchiveKind { Zip, TarGz };

// A zip or a gzip-compressed tar of the items, in this order. In a zip, a
// link is stored as `zip -y` stores one: mode S_IFLNK, its target as the
// data; a folder's name ends in "/". Each entry carries its Unix mode.
std::string make_package(ArchiveKind kind, const std::vector<PackageItem>& items);

// An XML (or binary) property list of string values.
std::string make_plist(const std::map<std::string, std::string>& strings, bool binary = false);

// A binary property list ("bplist00") written object by object, for shapes
// libplist's own writer never makes: shared and cyclic references, strings
// holding NUL. Each call adds one object and gives its index; references
// may name objects added later. References and offsets take the fewest of
// 1, 2, 4 or 8 bytes that hold them.
class BinaryPlist {
 public:
  std::size_t ascii(const std::string& text);
  std::size_t utf16(const std::u16string& text);
  std::size_t array(const std::vector<std::size_t>& items);
  std::size_t dict(const std::vector<std::pair<std::size_t, std::size_t>>& entries);
  // Any object given as its bytes (marker included).
  std::size_t raw(const std::string& bytes);
  std::string bytes(std::size_t top) const;

 private:
  struct Object {
    std::string head{};                // marker and count, or the whole object
    std::vector<std::size_t> refs{};  // written after the head
  };
  std::vector<Object> objects_;
};

// An XML property list whose root is `levels` arrays, each inside the one
// before (the innermost empty).
std::string deep_xml_plist(std::size_t levels);

// The same shape in binary form: one array object per level.
std::string deep_binary_plist(std::size_t levels);

// Writes a bundle folder `parent`/`name` holding Contents/Info.plist with the
// identifier and version (none: no key; no plist at all when both are none)
// and a small plugin binary.
std::filesystem::path make_bundle_dir(const std::filesystem::path& parent, const std::string& name,
                                      const std::optional<std::string>& identifier,
                                      const std::optional<std::string>& version);

// The SHA-256 of bytes as lower-case hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace test
