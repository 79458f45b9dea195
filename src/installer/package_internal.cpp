#include "installer/package_internal.hpp"

#include <limits.h>
#include <plist/plist.h>

#include <cstring>
#include <cstdlib>

#include "base/text.hpp"
#include "installer/package.hpp"
#include "platform/files.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

namespace installer {

base::Error unpacked_size_error(std::uint64_t max_bytes) {
  return base::Error("The package unpacks to more than " + base::byte_size_text(max_bytes));
}

base::Error entry_count_error(std::uint64_t max_entries) {
  return base::Error("The package holds more than " + std::to_string(max_entries) + " entries");
}

base::Status check_entry_path(const std::filesystem::path& destination, std::string_view path, std::size_t depth) {
  // Enough of the path to tell which entry it is.
  auto shown = [&] {
    constexpr std::size_t kShown = 60;
    const std::string whole = base::from_utf8_lossy(path);
    std::string text(base::take_chars(whole, kShown));
    if (text.size() < whole.size()) text += "\u2026";
    return text;
  };
  if (depth > kMaxPathDepth)
    return base::fail(shown() + " is nested " + std::to_string(depth) +
                      " levels deep; a package may nest its files at most " + std::to_string(kMaxPathDepth) +
                      " levels deep");
  // PATH_MAX counts the terminating NUL.
  const std::size_t length = destination.native().size() + 1 + path.size();
  if (length > PATH_MAX - 1)
    return base::fail(shown() + " is too long for this system: its path would be " + std::to_string(length) +
                      " bytes, more than the " + std::to_string(PATH_MAX - 1) + " that PATH_MAX allows");
  return {};
}

}  // namespace installer

namespace installer {

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::string_view part : platform::path_parts(path)) {
    if (part == ".") continue;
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
    if (part == ".") continue;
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
  std::string bytes = TRY(platform::read_regular_file(path, kMaxPlistBytes));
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
