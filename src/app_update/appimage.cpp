#include "app_update/appimage.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/owned.hpp"
#include "platform/system.hpp"

namespace app_update {
namespace {

namespace fs = std::filesystem;

bool is_elf(std::string_view bytes) { return bytes.size() >= 53 && bytes.starts_with("\x7f" "ELF"); }
bool is_gzip(std::string_view bytes) { return bytes.starts_with("\x1f\x8b\x08"); }

// The temporary files of updates of `target` are this prefix followed by
// six letters or digits (mkostemp's).
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// An open temporary file beside the target; removed unless committed. From
// its creation until it has been renamed or removed it is locked (flock),
// so that a start of the program that finds it meanwhile, a second copy's,
// knows it is being written and leaves it alone (remove_update_leftovers).
class TempFile {
 public:
  static base::Result<TempFile> create_beside(const fs::path& target) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::string pattern = (target.parent_path() / (temp_prefix(target) + "XXXXXX")).string();
      platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
      if (fd.get() < 0) return base::fail(platform::errno_error(errno));
      // A file system without locks has none for the sweep either, which
      // then leaves the file alone.
      int locked;
      do {
        locked = ::flock(fd.get(), LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return base::fail(platform::errno_error(error));
      }
      // Removed by such a sweep between its creation and the lock: another.
      if (st.st_nlink == 0) continue;
      // The lock belongs to the open file, which this second descriptor
      // keeps open once the first has been closed before the rename.
      platform::UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (lock.get() < 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return base::fail(platform::errno_error(error));
      }
      return TempFile(std::move(fd), std::move(lock), fs::path(pattern));
    }
    return base::fail(platform::errno_error(EEXIST));
  }
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_ = platform::UniqueFd();  // closed before the file goes
    if (!path_.empty()) ::unlink(path_.c_str());
    // The lock goes last, with the file's name.
  }

  base::Status write(const void* data, std::size_t size) { return platform::write_all(fd_.get(), data, size); }

  // Flushes, sets `mode`, closes and renames the file over `target`.
  base::Status commit(mode_t mode, const fs::path& target) {
    if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0) return base::fail(platform::errno_error(errno));
    TRY(fd_.close());
    if (::rename(path_.c_str(), target.c_str()) != 0) return base::fail(platform::errno_error(errno));
    path_.clear();
    // Make the rename itself durable; a failure here changes nothing.
    const platform::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
  }

 private:
  TempFile(platform::UniqueFd fd, platform::UniqueFd lock, fs::path path)
      : fd_(std::move(fd)), lock_(std::move(lock)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  platform::UniqueFd lock_;
  fs::path path_;
};

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "The update archive could not be read";
}

// Copies the first regular "*.AppImage" entry of the gzip-compressed tar
// archive `package` into `out`.
base::Status unpack_appimage(std::string_view package, TempFile& out) {
  base::Owned<archive, archive_read_free> a(archive_read_new());
  if (!a) return base::fail(platform::errno_error(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return base::fail(archive_error(a.get()));
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::fail(std::string(kBinaryNotInArchive));
    if (rc < ARCHIVE_WARN) return base::fail(archive_error(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFREG && name && fs::path(name).extension() == ".AppImage") break;
  }
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  while (true) {
    int rc = archive_read_data_block(a.get(), &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return base::fail(archive_error(a.get()));
    if (offset > written) {
      // A sparse entry: its holes read as zeros.
      std::string zeros(std::size_t(offset - written), '\0');
      TRY(out.write(zeros.data(), zeros.size()));
      written = offset;
    }
    TRY(out.write(block, size));
    written += la_int64_t(size);
  }
}

}  // namespace

void remove_update_leftovers(const fs::path& appimage) {
  std::error_code ec;
  const fs::path target = fs::canonical(appimage, ec);
  if (ec) return;
  const platform::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  const platform::DirListing listing = platform::list_dir(dir.get());
  if (!listing) return;
  const std::string prefix = temp_prefix(target);
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temp_name(entry->d_name, prefix)) continue;
    // Never through a link, and never waiting on a FIFO.
    const platform::UniqueFd file(
        ::openat(dir.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Locked: a live process is writing it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file looked at under that name.
    struct stat named{};
    if (::fstatat(dir.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      continue;
    ::unlinkat(dir.get(), entry->d_name, 0);
  }
}

base::Status replace_appimage(const fs::path& appimage, std::string_view package) {
  bool elf = is_elf(package);
  if (!elf && !is_gzip(package)) return base::fail(std::string(kInvalidBinaryFormat));

  std::error_code ec;
  fs::path target = fs::canonical(appimage, ec);
  if (ec) return base::fail(ec.message());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return base::fail(platform::errno_error(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(platform::errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));

  TempFile out = TRY(TempFile::create_beside(target));
  if (elf) TRY(out.write(package.data(), package.size()));
  else TRY(unpack_appimage(package, out));
  return out.commit(st.st_mode & 07777, target);
}

}  // namespace app_update
