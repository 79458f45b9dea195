/*
 * Classifies catalog addresses by exact prefix and joins relative references. Against a web base
 * the join is plain text. Against a local base the reference goes under the base's parent folder,
 * which trim_end and parent_of find by scanning the text without touching the file system.
 */
#include "catalog/address.hpp"

namespace catalog {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Drops trailing separators and trailing "." components (a "." that starts
// a relative path stays), never the root "/" itself.
std::size_t trim_end(std::string_view path, std::size_t end) {
  // Example: "a/b/./" drops the trailing "/", then the "." component, then the "/" before it,
  // returning 3 for "a/b".
  for (;;) {
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
    if (start > 0 && end - start == 1 && path[start] == '.') {
      end = start;
      continue;
    }
    return end;
  }
}

// The parent folder of a path, or nullopt-like `false` when it has none.
bool parent_of(std::string_view path, std::string_view& parent) {
  std::size_t end = trim_end(path, path.size());
  if (end == 0) return false;                     // empty
  if (end == 1 && path[0] == '/') return false;   // the root alone
  // "dir/cat.json" gives "dir"; "/cat.json" gives "/" because trim_end keeps the root; "cat.json"
  // gives an empty parent.
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) {
    parent = path.substr(0, 0);
    return true;
  }
  parent = path.substr(0, trim_end(path, slash + 1));
  return true;
}

}  // namespace

bool is_web_address(std::string_view address) {
  return starts_with(address, "http://") || starts_with(address, "https://");
}

std::string_view local_path_of(std::string_view address) {
  if (starts_with(address, "file://")) address.remove_prefix(7);
  return address;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  if (is_web_address(reference) || starts_with(reference, "file://") || starts_with(reference, "/"))
    return std::string(reference);
  if (is_web_address(base)) {
    std::string out(base.substr(0, base.rfind('/')));
    out += '/';
    out += reference;
    return out;
  }
  std::string_view parent;
  // A base with no parent folder or an empty one leaves the reference relative to the working
  // directory.
  if (!parent_of(local_path_of(base), parent) || parent.empty()) return std::string(reference);
  std::string out(parent);
  // A root parent "/" already ends in '/', so no second separator is added.
  if (out.back() != '/') out += '/';
  out += reference;
  return out;
}

}  // namespace catalog
