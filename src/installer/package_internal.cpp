#include "installer/package_internal.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/text.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

namespace installer {

namespace {

base::Result<std::string> read_fd(int fd, std::uint64_t limit) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= limit)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(platform::errno_error(errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return base::fail(platform::errno_error(EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Result<std::string> read_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(platform::errno_error(errno));
  return read_fd(fd.get(), UINT64_MAX);
}

base::Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files pass.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::fail(platform::errno_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::fail(platform::errno_error(errno));
  if (S_ISDIR(st.st_mode)) return base::fail(platform::errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return base::fail(platform::errno_error(EFBIG));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return read_fd(fd.get(), limit);
}

base::Error unpacked_size_error(std::uint64_t max_bytes) {
  return base::Error("The package unpacks to more than " + base::byte_size_text(max_bytes));
}

base::Error entry_count_error(std::uint64_t max_entries) {
  return base::Error("The package holds more than " + std::to_string(max_entries) + " entries");
}

}  // namespace installer

namespace installer {

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::string_view part : platform::path_parts(path)) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool link_target_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(link_parts.size()) - 1;
  bool named = false;
  for (std::string_view part : platform::path_parts(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A named component before it may itself be a link, so the text
      // alone cannot tell where the ".." leads.
      if (named || --depth < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

}  // namespace installer

namespace installer {

base::Result<Plist> read_plist(const std::filesystem::path& path) {
  std::string bytes = TRY(read_file_capped(path, kMaxPlistBytes));
  TRY(check_plist_bytes(bytes));
  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  // The form checked above is the form read.
  if (is_binary_plist(bytes)) plist_from_bin(bytes.data(), length, &root);
  else plist_from_xml(bytes.data(), length, &root);
  if (!root) return base::fail("Not a valid XML or binary property list");
  return Plist(root);
}

// The string value of `key` in a dictionary root; none for any other shape.
base::Result<std::optional<std::string>> plist_string(plist_t root, const char* key, bool* present) {
  if (present) *present = false;
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, key);
  if (!item) return std::nullopt;
  if (present) *present = true;
  if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  // plist_get_string_val asserts that the string holds no NUL; the pointer
  // and length are read instead.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (!value) return std::nullopt;
  if (std::memchr(value, 0, static_cast<std::size_t>(length)) != nullptr)
    return base::fail("The property list holds a string with a NUL character");
  return std::string(value, static_cast<std::size_t>(length));
}

}  // namespace installer
