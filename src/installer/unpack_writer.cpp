/*
 * Writes archive entries below a destination using descriptors rather than paths. open creates the
 * destination and keeps a descriptor to it. open_folder walks from a duplicate of that descriptor
 * one component at a time, opening each without following a link and creating missing folders on
 * the way. The static make_folder, clear_slot, create_file and make_link then act by name in the
 * parent descriptor it returns. check_link vets symbolic link text before make_link writes it, and
 * join_parts builds the paths that messages show.
 */
#include "installer/unpack_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "installer/package_internal.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

base::Status system_error(int error_number) { return base::fail(platform::errno_error(error_number)); }

}  // namespace

// count must not exceed parts.size(): for example, {"a","b","c"} with 2 gives "a/b", and with 0
// gives "".
std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

base::Error link_too_long(std::string_view shown, std::size_t size) {
  return base::Error(std::string(shown) + " is a symbolic link of " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(kMaxLinkText) + " that PATH_MAX allows");
}

base::Status check_link(std::string_view shown, const std::vector<std::string>& location, std::string_view target) {
  const std::string name(shown);
  // The checks run from cheapest to costliest, so link_target_inside only sees nonempty text
  // without NUL that the system can store.
  if (target.empty()) return base::fail(name + " is a symbolic link with an empty target");
  if (target.find('\0') != std::string_view::npos)
    return base::fail(name + " is a symbolic link whose target holds a NUL byte");
  if (target.size() > kMaxLinkText) return base::fail(link_too_long(shown, target.size()));
  if (!link_target_inside(location, target))
    return base::fail(name + " links to " + std::string(target) + ", outside the package");
  return {};
}

base::Result<UnpackWriter> UnpackWriter::open(const fs::path& destination) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, and an existing destination is
  // not an error.
  fs::create_directories(destination, ec);
  if (ec) return base::fail(ec.message());
  platform::UniqueFd root(platform::open_retry(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return base::fail(platform::errno_error(errno));
  return UnpackWriter(std::move(root));
}

base::Result<platform::UniqueFd> UnpackWriter::open_folder(const std::vector<std::string>& parts,
                                                           std::size_t count) const {
  // The duplicate is what gets replaced as the walk descends, so root_ stays open for later calls.
  platform::UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return base::fail(platform::errno_error(errno));
  // depth counts folders entered; for example, {"a","..",".."} fails at the second "..", with
  // "a/../.." climbing out.
  std::size_t depth = 0;  // below the destination
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (parts[i] == ".") continue;
    int fd = -1;
    if (parts[i] == "..") {
      if (depth == 0) return base::fail(join_parts(parts, i + 1) + " climbs out of the package");
      // The folder was reached from its parent without following a link, so
      // its ".." is that parent.
      fd = platform::openat_retry(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::fail(platform::errno_error(errno).context(join_parts(parts, i + 1)));
      current = platform::UniqueFd(fd);
      --depth;
      continue;
    }
    fd = platform::openat_retry(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because the folder may have appeared after the failed open; the second
      // open then decides.
      if (::mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST)
        return base::fail(platform::errno_error(errno).context(join_parts(parts, i + 1)));
      fd = platform::openat_retry(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // errno is saved first because fstatat may overwrite it.
      const int error_number = errno;
      struct stat st;
      // O_NOFOLLOW makes the open fail on a link, and this stat only turns that case into a
      // clearer message.
      if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return base::fail(join_parts(parts, i + 1) + " is a symbolic link; nothing is unpacked through one");
      return base::fail(platform::errno_error(error_number).context(join_parts(parts, i + 1)));
    }
    current = platform::UniqueFd(fd);
    ++depth;
  }
  return current;
}

base::Status UnpackWriter::make_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) == 0) return {};
  struct stat st;
  // A name that exists but is not a folder, or that cannot be examined, is reported as EEXIST; an
  // existing folder is kept as it is.
  if (errno != EEXIST || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return system_error(EEXIST);
  return {};
}

base::Status UnpackWriter::clear_slot(int parent, const std::string& name) {
  struct stat st;
  // If the name cannot be examined, the slot is treated as free.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // A folder is refused rather than removed, so no files under it are lost.
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (::unlinkat(parent, name.c_str(), 0) != 0) return system_error(errno);
  return {};
}

base::Result<platform::UniqueFd> UnpackWriter::create_file(int parent, const std::string& name, mode_t mode) {
  TRY(clear_slot(parent, name));
  platform::UniqueFd fd(
      platform::openat_retry(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return base::fail(platform::errno_error(errno));
  return fd;
}

base::Status UnpackWriter::make_link(int parent, const std::string& name, std::string_view target) {
  TRY(clear_slot(parent, name));
  // The copy supplies the closing NUL; check_link's NUL test keeps the text from being cut short
  // here.
  if (::symlinkat(std::string(target).c_str(), parent, name.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace installer
