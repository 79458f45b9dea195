// Small file helpers shared by the installer's sources (not part of the
// module's interface).
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/owned.hpp"

namespace installer {

// The context of every extraction failure found in an entry.
inline constexpr const char* kExtractFailed = "Failed to extract the downloaded package";
// "The package unpacks to more than <max_bytes>", the figure as
// base::byte_size_text gives it ("4 GiB").
base::Error unpacked_size_error(std::uint64_t max_bytes);
// "The package holds more than <max_entries> entries".
base::Error entry_count_error(std::uint64_t max_entries);

// Refuses an entry at `path` (`depth` components) below `destination` that
// lies more than kMaxPathDepth levels deep, or whose whole path there would
// be longer than PATH_MAX allows, with the error extract_zip and
// extract_tar_gz document (without their context).
base::Status check_entry_path(const std::filesystem::path& destination, std::string_view path, std::size_t depth);

// Zip entry names: the name itself when it is relative, has no NUL and never
// climbs above its root; none otherwise.
std::optional<std::string> zip_safe_name(std::string_view name);
// True when a component of the name is "__MACOSX" or begins with "._".
bool zip_skipped_by_name(std::string_view name);

}  // namespace installer

namespace installer {

// The last named component of a path text, as the path rules see it: empty
// and "." parts are ignored, so "a/b/" gives "b"; none for a text without a
// named component or ending in "..".
std::optional<std::string_view> last_path_component(std::string_view path);

// True when a symbolic link located at `link_parts` (its path below a root,
// split in components) with the given target text resolves inside that root:
// the target is relative and its ".." components, allowed only before every
// named component, climb no higher than the link's own folder.
bool link_target_inside(const std::vector<std::string>& link_parts, std::string_view target);

}  // namespace installer

namespace installer {

using Plist = base::Owned<void, plist_free>;

// An Info.plist is a flat dictionary of a few kilobytes. The cap keeps
// libplist's tree small: a larger file is refused before it is read whole.
inline constexpr std::uint64_t kMaxPlistBytes = 1 << 20;
// Nesting of values, the root being level 1. A real Info.plist goes about
// six levels deep; libplist recurses once per level when it builds and frees.
inline constexpr std::size_t kMaxPlistDepth = 32;

// True when the bytes are a binary property list ("bplist00"); anything
// else is read as XML.
bool is_binary_plist(std::string_view bytes);

// Refuses, before libplist reads them, property-list bytes nested more than
// kMaxPlistDepth levels, holding a string with NUL, or (binary) referring to
// themselves or larger than kMaxPlistBytes once every shared object is
// written out for each reference to it. The binary form's offset table,
// objects and references must all lie within the file; XML markup whose end
// depends on an unclosed double quote is refused too.
// Errors: "Not a valid XML or binary property list"; "The property list is
// nested more than 32 levels deep"; "The property list holds a reference
// cycle"; "The property list is larger than 1 MiB once its shared values
// are written out"; "The property list holds a string with a NUL character".
base::Status check_plist_bytes(std::string_view bytes);

// A property list file, XML or binary, of at most kMaxPlistBytes ("File too
// large" when larger), that passes check_plist_bytes.
base::Result<Plist> read_plist(const std::filesystem::path& path);

// The string value of `key` when the root is a dictionary holding a string
// there; none otherwise. `present` tells whether the key exists at all. The
// value is read with its length: a string holding NUL is an error.
base::Result<std::optional<std::string>> plist_string(plist_t root, const char* key, bool* present = nullptr);

}  // namespace installer
