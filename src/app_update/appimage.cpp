#include "app_update/appimage.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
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

// An open temporary file beside the target; removed unless committed.
class TempFile {
 public:
  static base::Result<TempFile> create_beside(const fs::path& target) {
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return base::fail(platform::errno_error(errno));
    return TempFile(std::move(fd), fs::path(pattern));
  }
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_ = platform::UniqueFd();  // closed before the file goes
    if (!path_.empty()) ::unlink(path_.c_str());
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
  TempFile(platform::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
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
