#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/owned.hpp"
#include "installer/package.hpp"
#include "installer/package_internal.hpp"
#include "installer/unpack_writer.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

base::Error reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text ? text : "The package could not be read");
}

// An entry's path rewritten to stay inside the destination: "/" and "."
// components dropped. None for a path with a ".." component; an empty list
// for the destination itself.
std::optional<std::vector<std::string>> confined_parts(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : platform::path_parts(path)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

struct Extractor {
  std::uint64_t max_bytes;
  std::uint64_t written = 0;  // the sizes of the files written so far, holes included

  static base::Error fail_at(const std::string& rel, int error_number) {
    return platform::errno_error(error_number).context(rel);
  }

  static void set_times(int parent, const std::string& name, archive_entry* entry, int flags) {
    if (!archive_entry_mtime_is_set(entry)) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
    ::utimensat(parent, name.c_str(), times, flags);
  }

  // Counts a file that now reaches `end` bytes, of which `counted` are
  // already counted, against the cap.
  base::Status count_bytes(std::uint64_t& counted, std::uint64_t end) {
    if (end <= counted) return {};
    if (end - counted > max_bytes - written) return base::fail(unpacked_size_error(max_bytes));
    written += end - counted;
    counted = end;
    return {};
  }

  base::Status write_file(archive* a, archive_entry* entry, int parent, const std::string& name,
                          const std::string& rel) {
    // The size the archive gives (a sparse file's holes included) is counted
    // before anything is written, the data as it arrives.
    std::uint64_t counted = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      TRY(count_bytes(counted, static_cast<std::uint64_t>(archive_entry_size(entry))));
    platform::UniqueFd fd = TRY_CTX(UnpackWriter::create_file(parent, name, 0600), rel);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return base::fail(reader_error(a));
      if (size == 0) continue;
      if (offset < 0) return base::fail(fail_at(rel, EINVAL));
      TRY(count_bytes(counted, static_cast<std::uint64_t>(offset) + size));
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return base::fail(fail_at(rel, errno));
      TRY(with_context(platform::write_all(fd.get(), block, size), rel));
    }
    // Sparse archives may end in a hole.
    if (archive_entry_size_is_set(entry) && ::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
      return base::fail(fail_at(rel, errno));
    if (::fchmod(fd.get(), archive_entry_perm(entry) & 0777) != 0) return base::fail(fail_at(rel, errno));
    TRY(with_context(fd.close(), rel));
    set_times(parent, name, entry, AT_SYMLINK_NOFOLLOW);
    return {};
  }
};

struct PendingFolder {
  std::vector<std::string> parts;
  mode_t mode;
  bool has_time;
  struct timespec mtime;
};

}  // namespace

base::Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination,
                            const ExtractLimits& limits) {
  platform::UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return base::fail(platform::errno_error(errno));

  base::Owned<archive, archive_read_free> reader(archive_read_new());
  if (!reader) return base::fail(platform::errno_error(ENOMEM));
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, file.get(), 1 << 16) != ARCHIVE_OK) return base::fail(reader_error(a));
  // Only gzip is enabled, but an uncompressed stream passes through the
  // always-present "none" filter; refuse it.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return base::fail("The package is not gzip-compressed");

  const UnpackWriter out = TRY(UnpackWriter::open(destination));
  Extractor ex{limits.max_bytes};

  std::vector<PendingFolder> folders;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(reader_error(a));
    if (++entries > limits.max_entries)
      return base::fail(entry_count_error(limits.max_entries).context(kExtractFailed));

    const char* raw_path = archive_entry_pathname(entry);
    std::optional<std::vector<std::string>> parts = confined_parts(raw_path ? raw_path : "");
    if (!parts || parts->empty()) continue;
    std::string rel = join_parts(*parts, parts->size());
    // Before any folder on its way is made: nothing is unpacked that the
    // later steps could not walk.
    if (auto fits = check_entry_path(destination, rel, parts->size()); !fits)
      return base::fail(std::move(fits).error().context(kExtractFailed));

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink && (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)) continue;

    auto result = [&]() -> base::Status {
      platform::UniqueFd parent = TRY(out.open_folder(*parts, parts->size() - 1));
      const std::string& name = parts->back();
      if (hardlink) {
        std::optional<std::vector<std::string>> target = confined_parts(hardlink);
        if (!target || target->empty())
          return base::fail(rel + " is a hard link to " + hardlink + ", outside the package");
        TRY(check_entry_path(destination, join_parts(*target, target->size()), target->size()));
        platform::UniqueFd target_parent = TRY(out.open_folder(*target, target->size() - 1));
        // A hard link to a symbolic link is that link's text in a new place:
        // checked there as a symbolic-link entry would be, so links that
        // stay inside from both places still unpack.
        struct stat st;
        if (::fstatat(target_parent.get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          std::string text = TRY_CTX(platform::read_link_at(target_parent.get(), target->back().c_str()),
                                     join_parts(*target, target->size()));
          TRY(check_link(rel, *parts, text));
        }
        TRY(with_context(UnpackWriter::clear_slot(parent.get(), name), rel));
        if (::linkat(target_parent.get(), target->back().c_str(), parent.get(), name.c_str(), 0) != 0)
          return base::fail(Extractor::fail_at(rel, errno));
        return {};
      }
      if (type == AE_IFDIR) {
        TRY(with_context(UnpackWriter::make_folder(parent.get(), name), rel));
        PendingFolder folder{*parts, static_cast<mode_t>(archive_entry_perm(entry) & 0777),
                             archive_entry_mtime_is_set(entry) != 0, {}};
        folder.mtime.tv_sec = archive_entry_mtime(entry);
        folder.mtime.tv_nsec = archive_entry_mtime_nsec(entry);
        folders.push_back(std::move(folder));
        return {};
      }
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        std::string_view target_text = target ? target : "";
        TRY(check_link(rel, *parts, target_text));
        TRY(with_context(UnpackWriter::make_link(parent.get(), name, target_text), rel));
        Extractor::set_times(parent.get(), name, entry, AT_SYMLINK_NOFOLLOW);
        return {};
      }
      return ex.write_file(a, entry, parent.get(), name, rel);
    }();
    if (!result) return base::fail(std::move(result).error().context(kExtractFailed));
  }

  // Folder permissions and times last, deepest first, so that a read-only
  // folder does not stop its own contents from being written.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const PendingFolder& x, const PendingFolder& y) { return x.parts.size() > y.parts.size(); });
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    std::string rel = join_parts(it->parts, it->parts.size());
    auto parent = out.open_folder(it->parts, it->parts.size() - 1);
    if (!parent) return base::fail(std::move(parent).error().context(kExtractFailed));
    const char* name = it->parts.back().c_str();
    if (::fchmodat(parent->get(), name, it->mode, 0) != 0)
      return base::fail(Extractor::fail_at(rel, errno).context(kExtractFailed));
    if (it->has_time) {
      struct timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
      ::utimensat(parent->get(), name, times, AT_SYMLINK_NOFOLLOW);
    }
  }
  return {};
}

}  // namespace installer
