#include "catalog/icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/stderr_line.hpp"
#include "base/text.hpp"
#include "catalog/address.hpp"
#include "platform/system.hpp"

namespace catalog {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension of the path's file name: after its last dot, none when the
// only dot leads the name.
std::optional<std::string_view> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

struct ReadOutcome {
  std::string bytes;
  std::optional<std::string> error;
};

// Reads at most `limit` bytes of a regular file. Opening does not wait on a
// FIFO, and devices or other special files are refused.
ReadOutcome read_bounded(const std::string& path, std::size_t limit) {
  ReadOutcome out;
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    out.error = platform::errno_error(errno).message();
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = platform::errno_error(errno).message();
  } else if (S_ISDIR(st.st_mode)) {
    out.error = platform::errno_error(EISDIR).message();
  } else if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
  } else {
    out.bytes.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, out.bytes.data() + got, limit - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = platform::errno_error(errno).message();
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
  }
  return out;
}

}  // namespace

std::optional<std::string> image_mime(std::string_view path, std::string_view bytes) {
  if (bytes.size() >= 8 && starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 6 && (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")))
    return "image/gif";
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  const auto extension = extension_of(path);
  if (extension && extension->size() == 3 && ascii_lower(*extension) == "svg" && base::is_valid_utf8(bytes)) {
    const std::string lower = ascii_lower(bytes);
    if (lower.find("<svg") != std::string::npos && lower.find("<script") == std::string::npos)
      return "image/svg+xml";
  }
  return std::nullopt;
}

std::optional<std::string> present_icon(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const std::string_view text = *address;
  if (text.starts_with("data:") || is_web_address(text)) return address;
  const std::string path(local_path_of(text));
  ReadOutcome read = read_bounded(path, MAX_ICON_BYTES + 1);
  if (read.error) {
    base::write_stderr_line("Skipping icon " + path + ": " + *read.error);
    return std::nullopt;
  }
  if (read.bytes.size() > MAX_ICON_BYTES) {
    base::write_stderr_line("Skipping icon " + path + ": larger than " + std::to_string(MAX_ICON_BYTES) + " bytes");
    return std::nullopt;
  }
  const auto mime = image_mime(path, read.bytes);
  if (!mime) {
    base::write_stderr_line("Skipping icon " + path + ": not a supported image");
    return std::nullopt;
  }
  return "data:" + *mime + ";base64," + base::base64_encode(read.bytes);
}

}  // namespace catalog
