/*
 * Turns an icon address into something the page can show. Data and web addresses pass through
 * unchanged. A local file is read up to MAX_ICON_BYTES, typed by image_mime and embedded as a
 * base64 data address. image_mime checks the leading signature bytes before it looks at the
 * extension, so the file's content decides the type first. Every failure is written to standard
 * error and yields nullopt rather than an error value.
 */
#include "catalog/icons.hpp"

#include "base/base64.hpp"
#include "base/stderr_line.hpp"
#include "base/text.hpp"
#include "catalog/address.hpp"
#include "platform/files.hpp"

namespace catalog {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

// Only ASCII A to Z are changed, so every other byte, including the bytes of UTF-8 sequences, is
// copied unchanged.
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
  // Trailing slashes were removed above, so "a/b.svg/" gives the name "b.svg" and the extension
  // "svg". "a.tar.gz" gives "gz", and ".svg" gives none because its dot is at 0.
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // rfind would find the dot at index 1 in "..", which is not 0, so without this check ".." would
  // yield an empty extension.
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> image_mime(std::string_view path, std::string_view bytes) {
  if (bytes.size() >= 8 && starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 6 && (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")))
    return "image/gif";
  // The size check keeps substr(8, 4) in range: "RIFF" must be followed by four more bytes and
  // then "WEBP".
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  const auto extension = extension_of(path);
  // The extension must be exactly "svg" in any case, and the bytes must be valid UTF-8. The
  // lowered copy is searched, so "<SVG" counts and "<Script" rejects the file.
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
  // Data and web addresses are returned without any size or type check.
  if (text.starts_with("data:") || is_web_address(text)) return address;
  const std::string path(local_path_of(text));
  // A file over the limit fails with the reason "larger than 524288 bytes", and that reason
  // appears in the skip line.
  const auto bytes =
      platform::read_regular_file(path, MAX_ICON_BYTES, "larger than " + std::to_string(MAX_ICON_BYTES) + " bytes");
  if (!bytes) {
    base::write_stderr_line("Skipping icon " + path + ": " + bytes.error().to_string());
    return std::nullopt;
  }
  const auto mime = image_mime(path, *bytes);
  if (!mime) {
    base::write_stderr_line("Skipping icon " + path + ": not a supported image");
    return std::nullopt;
  }
  // For example, PNG bytes produce "data:image/png;base64," followed by the encoded file.
  return "data:" + *mime + ";base64," + base::base64_encode(*bytes);
}

}  // namespace catalog
