/*
 * Builds archive and property-list bytes for the installer tests. Well-formed zips come from
 * libzip and tar or tar.gz from libarchive. Zip records with chosen, possibly false, header fields
 * are assembled by hand; their deflated payloads are cut out of a one-entry libzip archive.
 * make_package maps one item list onto either format. BinaryPlist gathers objects that refer to
 * each other by index and lays them out only when bytes() is called. Fixed times keep each output,
 * and so its sha256_hex digest, the same from run to run.
 */
#include "package_builders.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace test {

// Names with NUL bytes get a same-length placeholder, so every offset libzip writes stays right
// after the patch at the end.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  // libzip refuses names with NUL bytes, so such names are stored with a
  // placeholder byte of the same length and patched afterwards.
  constexpr char kPlaceholder = '\x01';
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer");
  // The kept reference lets the buffer outlive zip_close, which frees the archive, so the finished
  // bytes can be read back from it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  std::vector<std::string> patched;
  for (const ZipEntry& entry : entries) {
    std::string name = entry.name;
    // Checked before the loop below rewrites the NUL bytes.
    bool has_nul = name.find('\0') != std::string::npos;
    for (char& c : name)
      if (c == '\0') c = kPlaceholder;
    if (has_nul) patched.push_back(name);
    zip_int64_t index;
    if (entry.directory) {
      // zip_dir_add appends the slash itself.
      std::string dir = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
      // ZIP_FL_ENC_RAW stores the name bytes as given, without any encoding change.
      index = zip_dir_add(archive, dir.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The archive reads entry.data only at zip_close, which runs while `entries` is still alive.
      zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing.
      index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
    // A fixed time keeps the bytes, and so the digest, the same on every build.
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1'600'000'000, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes, e.g. S_IFREG | 0644
    // gives 0100644 << 16.
    if (entry.unix_mode)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *entry.unix_mode << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  // The buffer now holds the whole archive; its size is found by seeking to the end, and then it
  // is read from the start.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);

  // Every occurrence of a placeholder name is replaced, so the local header and the central
  // directory copy both get the NUL bytes.
  for (const std::string& name : patched) {
    std::string original = name;
    for (char& c : original)
      if (c == kPlaceholder) c = '\0';
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
      bytes.replace(at, name.size(), original);
  }
  return bytes;
}

namespace {

// Appends the low `width` bytes, least significant first: put_le(out, 0x0102, 2) appends 02 01.
void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Reads from the last byte backwards, so it returns what put_le wrote.
std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct RawPayload {
  std::uint16_t method;
  std::string bytes;
  std::uint32_t crc;
};

// The stored bytes and CRC of an entry, deflated by libzip: the payload of
// the only entry of a zip archive it writes (libzip stores what deflate
// cannot shrink).
RawPayload raw_payload(const RawZipEntry& entry) {
  // Offsets below follow the zip local header: method at 8, CRC at 14, stored size at 18, name and
  // extra lengths at 26 and 28.
  std::string zip = make_zip({{.name = "x", .data = entry.data}});
  auto method = static_cast<std::uint16_t>(get_le(zip, 8, 2));
  auto crc = static_cast<std::uint32_t>(get_le(zip, 14, 4));
  // The CRC is libzip's in either case; when libzip stored the data (method 0), the caller's bytes
  // are used undeflated.
  if (!entry.deflate || method == 0) return {0, entry.data, crc};
  // The data starts after the 30-byte fixed header, the name and the extra field.
  std::size_t start = 30 + get_le(zip, 26, 2) + get_le(zip, 28, 2);
  return {method, zip.substr(start, get_le(zip, 18, 4)), crc};
}

// The fields a local header and a central record share, from "version
// needed" to the extra-field length.
// A local header leaves the CRC and sizes to the data descriptor when there
// is one.
std::string common_fields(const RawZipEntry& entry, const RawPayload& payload, std::uint64_t declared_size,
                          bool local) {
  // Only a local header with a data descriptor zeroes CRC and sizes; a central record always
  // carries them.
  bool in_descriptor = local && entry.descriptor;
  std::string out;
  put_le(out, local ? entry.local_version_needed : 20, 2);
  // Flag bit 3 (0x08) announces the data descriptor.
  put_le(out, entry.descriptor ? 0x08 : 0, 2);  // flags
  put_le(out, payload.method, 2);
  put_le(out, 0, 2);     // time
  put_le(out, 0x21, 2);  // date: 1980-01-01
  put_le(out, in_descriptor ? 0 : payload.crc, 4);
  put_le(out, in_descriptor ? 0 : payload.bytes.size(), 4);
  // The uncompressed size as declared, which may differ from the real length.
  put_le(out, in_descriptor ? 0 : declared_size, 4);
  put_le(out, entry.name.size(), 2);
  put_le(out, 0, 2);  // extra length
  return out;
}

}  // namespace

// A local header, the name, the payload, then an optional data descriptor repeating CRC, stored
// size and declared size.
std::string raw_zip_local_record(const RawZipEntry& entry) {
  RawPayload payload = raw_payload(entry);
  std::string out;
  put_le(out, 0x04034b50, 4);
  // Without a declared size, the real data length is written.
  std::uint64_t declared_size = entry.declared_size.value_or(entry.data.size());
  out += common_fields(entry, payload, declared_size, true);
  out += entry.name;
  out += payload.bytes;
  if (entry.descriptor) {
    put_le(out, 0x08074b50, 4);
    put_le(out, payload.crc, 4);
    put_le(out, payload.bytes.size(), 4);
    put_le(out, declared_size, 4);
  }
  return out;
}

// Entries with `local` false get no local record and keep offset 0 unless a central record sets
// one.
std::string make_raw_zip(const std::vector<RawZipEntry>& entries, const std::vector<RawZipCentral>& central) {
  std::string out;
  std::vector<std::uint64_t> offsets(entries.size(), 0);
  std::vector<RawZipCentral> records = central;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].local) continue;
    offsets[i] = out.size();
    out += raw_zip_local_record(entries[i]);
    // With no central list given, there is one record per written local entry, in order; a given
    // list is used as is, so it can repeat, skip or point at entries without a local record.
    if (central.empty()) records.push_back({.entry = i});
  }
  std::uint64_t cd_offset = out.size();
  for (const RawZipCentral& record : records) {
    const RawZipEntry& entry = entries.at(record.entry);
    put_le(out, 0x02014b50, 4);
    put_le(out, 0x031E, 2);  // made by: Unix, zip 3.0
    // Declared size precedence: the central record's, then the entry's, then the real length.
    out += common_fields(entry, raw_payload(entry),
                         record.declared_size.value_or(entry.declared_size.value_or(entry.data.size())), false);
    put_le(out, 0, 2);               // comment length
    put_le(out, 0, 2);               // disk
    put_le(out, 0, 2);               // internal attributes
    put_le(out, 0100644u << 16, 4);  // external attributes
    // An explicit offset lets a record point anywhere in the file.
    put_le(out, record.offset.value_or(offsets[record.entry]), 4);
    out += entry.name;
  }
  std::uint64_t cd_size = out.size() - cd_offset;
  // End-of-central-directory record: zero disk numbers, the record count twice, then the
  // directory's size and start.
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);  // disks
  put_le(out, records.size(), 2);
  put_le(out, records.size(), 2);
  put_le(out, cd_size, 4);
  put_le(out, cd_offset, 4);
  put_le(out, 0, 2);  // comment length
  return out;
}

// The whole output goes into one preallocated memory buffer, so its size must be estimated before
// writing.
std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) {
    archive_write_add_filter_gzip(a);
    // No time in the gzip header: the same entries give the same bytes.
    archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  }
  archive_write_set_format_pax_restricted(a);
  std::size_t capacity = 4096;
  for (const auto& e : entries) capacity += e.data.size() + 2048;
  // Example: one 1000-byte file gives 4096 + 3048 = 7144, doubled and plus 1 MiB, 1062864 bytes.
  capacity = capacity * 2 + (1 << 20);
  std::string buffer(capacity, '\0');
  std::size_t used = 0;
  // A last-block size of 1 leaves the output unpadded after the archive's end.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("tar open");
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_uname(entry, "builder");
    archive_entry_set_uid(entry, 4321);
    archive_entry_set_gid(entry, 4321);
    switch (e.kind) {
      case TarKind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A sparse entry declares sparse_size but lists only its first data.size() bytes as data,
        // so a huge file costs little.
        archive_entry_set_size(entry, e.sparse_size ? *e.sparse_size : static_cast<la_int64_t>(e.data.size()));
        if (e.sparse_size) archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarKind::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarKind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarKind::Hardlink:
        // A hard link is a regular-file header with no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case TarKind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarKind::BlockDevice:
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdev(entry, makedev(7, 0));
        break;
      case TarKind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case TarKind::Socket: archive_entry_set_filetype(entry, AE_IFSOCK); break;
    }
    // Warnings are accepted; only worse results throw.
    if (archive_write_header(a, entry) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("tar header: ") + archive_error_string(a));
    if (e.kind == TarKind::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // `used` counts the bytes libarchive wrote; the rest of the buffer is dropped.
  buffer.resize(used);
  return buffer;
}

// Folders get a trailing slash. A zip link is a file whose mode carries S_IFLNK and whose data is
// the target. A tar link is a symlink entry.
std::string make_package(ArchiveKind kind, const std::vector<PackageItem>& items) {
  if (kind == ArchiveKind::Zip) {
    std::vector<ZipEntry> entries;
    for (const PackageItem& i : items) {
      switch (i.kind) {
        case PackageItem::File: entries.push_back({.name = i.path, .data = i.text, .unix_mode = S_IFREG | i.perm}); break;
        case PackageItem::Folder:
          entries.push_back({.name = i.path + "/", .unix_mode = S_IFDIR | 0755, .directory = true});
          break;
        case PackageItem::Link:
          entries.push_back({.name = i.path, .data = i.text, .unix_mode = S_IFLNK | 0777});
          break;
      }
    }
    return make_zip(entries);
  }
  std::vector<TarEntry> entries;
  for (const PackageItem& i : items) {
    switch (i.kind) {
      case PackageItem::File: entries.push_back({.path = i.path, .data = i.text, .perm = i.perm}); break;
      case PackageItem::Folder:
        entries.push_back({.path = i.path + "/", .kind = TarKind::Directory, .perm = 0755});
        break;
      case PackageItem::Link:
        entries.push_back({.path = i.path, .kind = TarKind::Symlink, .link = i.text, .perm = 0777});
        break;
    }
  }
  return make_tar(entries);
}

// Every value is a string; std::map writes the keys in sorted order.
std::string make_plist(const std::map<std::string, std::string>& strings, bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : strings) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) plist_to_bin(dict, &out, &length);
  else plist_to_xml(dict, &out, &length);
  std::string text(out, length);
  std::free(out);
  plist_free(dict);
  return text;
}

namespace {

// A marker with its count: in the low four bits below 15, else 0xF followed
// by the count as an integer object.
std::string marker(unsigned type, std::uint64_t count) {
  std::string out;
  if (count < 15) {
    out.push_back(static_cast<char>(type << 4 | count));
    return out;
  }
  out.push_back(static_cast<char>(type << 4 | 0xF));
  // power 0 to 3 picks a 1, 2, 4 or 8-byte count.
  unsigned power = count < 0x100 ? 0 : count < 0x10000 ? 1 : count < 0x100000000 ? 2 : 3;
  out.push_back(static_cast<char>(0x10 | power));
  for (int i = (1 << power) - 1; i >= 0; --i) out.push_back(static_cast<char>(count >> (8 * i)));
  return out;
}

// The smallest width that holds `largest`: 255 needs 1 byte, 256 needs 2.
unsigned width_for(std::uint64_t largest) {
  return largest < 0x100 ? 1 : largest < 0x10000 ? 2 : largest < 0x100000000 ? 4 : 8;
}

void put_be(std::string& out, std::uint64_t value, unsigned width) {
  for (int i = static_cast<int>(width) - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

// Each adder appends one object and returns its index, which other objects use as a reference;
// bytes() turns indexes into fixed-width fields.
std::size_t BinaryPlist::ascii(const std::string& text) {
  objects_.push_back({marker(0x5, text.size()) + text, {}});
  return objects_.size() - 1;
}

std::size_t BinaryPlist::utf16(const std::u16string& text) {
  std::string head = marker(0x6, text.size());
  for (char16_t unit : text) put_be(head, unit, 2);
  objects_.push_back({head, {}});
  return objects_.size() - 1;
}

std::size_t BinaryPlist::array(const std::vector<std::size_t>& items) {
  objects_.push_back({marker(0xA, items.size()), items});
  return objects_.size() - 1;
}

// All key references come first, then all value references.
std::size_t BinaryPlist::dict(const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
  Object object{marker(0xD, entries.size()), {}};
  for (const auto& entry : entries) object.refs.push_back(entry.first);
  for (const auto& entry : entries) object.refs.push_back(entry.second);
  objects_.push_back(object);
  return objects_.size() - 1;
}

// Inserts arbitrary bytes as one object, unchecked.
std::size_t BinaryPlist::raw(const std::string& bytes) {
  objects_.push_back({bytes, {}});
  return objects_.size() - 1;
}

// Header, objects in order, the offset table, then a 32-byte trailer: 6 zero bytes, offset width,
// reference width, and object count, top index and table offset, 8 bytes each.
std::string BinaryPlist::bytes(std::size_t top) const {
  // Example: 300 objects give a largest index of 299, so 2-byte references.
  const unsigned ref_size = width_for(objects_.empty() ? 0 : objects_.size() - 1);
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const Object& object : objects_) {
    offsets.push_back(out.size());
    out += object.head;
    for (std::size_t ref : object.refs) put_be(out, ref, ref_size);
  }
  const std::uint64_t table = out.size();
  // The table starts after every object, so its offset bounds all the others.
  const unsigned offset_size = width_for(table);
  for (std::uint64_t offset : offsets) put_be(out, offset, offset_size);
  out.append(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  put_be(out, objects_.size(), 8);
  put_be(out, top, 8);
  put_be(out, table, 8);
  return out;
}

std::string deep_xml_plist(std::size_t levels) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // Each level adds "<array>" and "</array>", 15 characters.
  out.reserve(out.size() + levels * 15 + 10);
  for (std::size_t i = 0; i < levels; ++i) out += "<array>";
  for (std::size_t i = 0; i < levels; ++i) out += "</array>";
  return out + "</plist>\n";
}

std::string deep_binary_plist(std::size_t levels) {
  BinaryPlist plist;
  // Object i holds a reference to i + 1, and the last is empty; levels 3 gives [1], [2], [].
  // Levels 0 and 1 both give one empty array.
  for (std::size_t i = 0; i + 1 < levels; ++i) plist.array({i + 1});
  plist.array({});
  return plist.bytes(0);
}

std::filesystem::path make_bundle_dir(const std::filesystem::path& parent, const std::string& name,
                                      const std::optional<std::string>& identifier,
                                      const std::optional<std::string>& version) {
  std::filesystem::path bundle = parent / name;
  std::filesystem::create_directories(bundle / "Contents" / "Linux-x86-64");
  // With neither identifier nor version, no Info.plist is written.
  if (identifier || version) {
    std::map<std::string, std::string> keys;
    if (identifier) keys["CFBundleIdentifier"] = *identifier;
    if (version) keys["CFBundleShortVersionString"] = *version;
    write_file(bundle / "Contents" / "Info.plist", make_plist(keys));
  }
  // The literal is split so the \x7f escape ends before the letter E.
  write_file(bundle / "Contents" / "Linux-x86-64" / "plugin.ofx", "\x7f" "ELF plugin code");
  return bundle;
}

// Lower-case hex, two characters per byte: a SHA-256 digest gives 64.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace test
