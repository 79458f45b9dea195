/*
 * Finds, inspects and copies plugin bundle folders on disk. find_bundle walks an extracted archive
 * depth-first and returns the first folder whose name ends in .ofx.bundle. bundle_version reads
 * the bundle's Info.plist. check_bundle_links refuses a symbolic link whose target leaves the
 * bundle. copy_dir copies a folder tree or a single file, following links and refusing anything
 * that is neither a regular file nor a folder. Filesystem errors arrive through std::error_code
 * rather than exceptions and become failures naming the path.
 */
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "installer/package.hpp"
#include "installer/package_internal.hpp"
#include "platform/files.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleSuffix = ".ofx.bundle";
// Depth counts folders below the search root, which is depth 0. A bundle is found at depths 0
// through 6, and folders at depth 6 are not entered.
constexpr int kMaxBundleDepth = 6;

bool is_bundle_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows links, so the separate link test keeps a link to a folder from counting
  // as a bundle. A failing check reads as false rather than throwing.
  if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
  std::optional<std::string_view> name = last_path_component(entry.path().native());
  return name && base::from_utf8_lossy(*name).ends_with(kBundleSuffix);
}

std::optional<fs::path> search(const fs::directory_entry& entry, int depth) {
  // A bundle is returned before the depth test, so one sitting at the depth limit is still found.
  if (is_bundle_folder(entry)) return entry.path();
  std::error_code ec;
  // Links are never descended, so a link cycle cannot trap the walk.
  if (depth >= kMaxBundleDepth || entry.is_symlink(ec) || !entry.is_directory(ec)) return std::nullopt;
  fs::directory_iterator it(entry.path(), ec), end;
  // An unreadable folder is passed over; so is an entry the listing fails on.
  for (; !ec && it != end; it.increment(ec)) {
    // Entries come in directory order, so when there are several bundles, the first one in that
    // order wins.
    if (auto found = search(*it, depth + 1)) return found;
  }
  return std::nullopt;
}

// A failed step of a copy, naming the path it failed on.
base::Status copy_failed(const fs::path& path, const std::error_code& ec) {
  return base::fail(base::Error(ec.message()).context(platform::display_path(path)));
}

// Folders are recursed by their own status; anything else is copied as its link target's contents.
// The first error stops the copy and leaves the files copied so far in place.
base::Status copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return copy_failed(destination, ec);
  fs::directory_iterator it(source, ec), end;
  if (ec) return copy_failed(source, ec);
  // increment sets ec instead of throwing. It is checked at the top of the next pass and, after
  // the last pass, below the loop.
  for (; it != end; it.increment(ec)) {
    if (ec) return copy_failed(source, ec);
    fs::path target = destination / it->path().filename();
    fs::file_status own = it->symlink_status(ec);
    if (ec) return copy_failed(it->path(), ec);
    // symlink_status keeps a link to a folder out of this branch. Such a link reaches the
    // regular-file test below and fails there.
    if (fs::is_directory(own)) {
      TRY(copy_tree(it->path(), target));
      continue;
    }
    // Links are followed to their files. Only regular files are copied: a
    // FIFO or device would block or never end.
    fs::file_status followed = fs::status(it->path(), ec);
    if (ec) return copy_failed(it->path(), ec);
    if (!fs::is_regular_file(followed))
      return base::fail(platform::display_path(it->path()) + ": not a regular file");
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return copy_failed(it->path(), ec);
  }
  if (ec) return copy_failed(source, ec);
  return {};
}

// parts holds the names from the bundle root to the current entry, pushed before each entry and
// popped after it. This lets link_target_inside judge a relative target against the link's own
// depth, and lets the error print the path, such as "Contents/lib -> ../x".
base::Status check_links(const fs::path& folder, std::vector<std::string>& parts) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return base::fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(ec.message());
    parts.push_back(it->path().filename().string());
    fs::file_status own = it->symlink_status(ec);
    if (ec) return base::fail(ec.message());
    if (fs::is_symlink(own)) {
      fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) return base::fail(ec.message());
      if (!link_target_inside(parts, target.native())) {
        std::string rel;
        for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
        return base::fail("The bundle holds a link that points outside it: " + rel + " -> " + target.string());
      }
    } else if (fs::is_directory(own)) {
      // Only real folders are entered; a link to a folder is judged by its target text alone.
      TRY(check_links(it->path(), parts));
    }
    parts.pop_back();
  }
  if (ec) return base::fail(ec.message());
  return {};
}

}  // namespace

std::optional<fs::path> find_bundle(const fs::path& directory) {
  std::error_code ec;
  fs::directory_entry root(directory, ec);
  if (ec) return std::nullopt;
  return search(root, 0);
}

// CFBundleShortVersionString is preferred. CFBundleVersion is read only when the first lookup
// succeeded and reported that key absent.
std::optional<std::string> bundle_version(const fs::path& bundle) {
  auto root = read_plist(bundle / "Contents" / "Info.plist");
  if (!root) return std::nullopt;
  bool present = false;
  auto value = plist_string(root->get(), "CFBundleShortVersionString", &present);
  if (value && !present) value = plist_string(root->get(), "CFBundleVersion");
  // A value that cannot be read (a string holding NUL) counts as none.
  if (!value || !*value) return std::nullopt;
  // Surrounding white space is trimmed, and a version made only of white space counts as none.
  std::string trimmed(base::trim(**value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

base::Status check_bundle_links(const fs::path& bundle) {
  std::vector<std::string> parts;
  return check_links(bundle, parts);
}

// status follows links, so a link source is judged by its target. A single file gets its
// destination's parent folders created first and replaces any file already there.
base::Status copy_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::file_status status = fs::status(source, ec);
  if (ec) return copy_failed(source, ec);
  if (fs::is_directory(status)) return copy_tree(source, destination);
  if (!fs::is_regular_file(status)) return base::fail(platform::display_path(source) + ": not a regular file");
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return copy_failed(destination.parent_path(), ec);
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return copy_failed(source, ec);
  return {};
}

}  // namespace installer
