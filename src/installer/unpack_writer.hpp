// The writer zip and tar.gz extraction both unpack through (not part of the
// module's interface). Every entry is made below the destination through
// folder descriptors opened one level at a time without following a link,
// so nothing an archive made earlier, a symbolic link included, can send a
// later entry anywhere else; and a symbolic link is made only when its text
// resolves inside the destination.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace installer {

// The first `count` of `parts` joined with "/": an entry's path as
// messages name it.
std::string join_parts(const std::vector<std::string>& parts, std::size_t count);

// The longest link text the system keeps (PATH_MAX counts the closing NUL).
inline constexpr std::size_t kMaxLinkText = PATH_MAX - 1;

// "<shown> is a symbolic link of <size> bytes, more than the 4095 that
// PATH_MAX allows".
base::Error link_too_long(std::string_view shown, std::size_t size);

// Refuses a symbolic link at `location` (its path below the destination, in
// components, as it is made: no "." or "..") holding `target`, unless the
// system can keep the text and it resolves inside the destination
// (link_target_inside). `shown` names the entry in the refusals:
// "<shown> is a symbolic link with an empty target"; "<shown> is a symbolic
// link whose target holds a NUL byte"; link_too_long; "<shown> links to
// <target>, outside the package".
base::Status check_link(std::string_view shown, const std::vector<std::string>& location, std::string_view target);

class UnpackWriter {
 public:
  // The destination, made with its missing parents (default permissions);
  // the system's error alone.
  static base::Result<UnpackWriter> open(const std::filesystem::path& destination);

  // The folder of the first `count` components of `parts`, below the
  // destination, each made where missing (default permissions) and opened
  // without following a link; ".." goes back to the folder before it. A
  // symbolic link on the way: "<path> is a symbolic link; nothing is
  // unpacked through one"; a ".." above the destination: "<path> climbs out
  // of the package"; any other failure: "<path>: <the system's error>";
  // <path> the components up to the one that failed.
  base::Result<platform::UniqueFd> open_folder(const std::vector<std::string>& parts, std::size_t count) const;

  // Makes the folder `name` in `parent`, or keeps the folder there; anything
  // else there is "File exists". The system's error alone.
  static base::Status make_folder(int parent, const std::string& name);

  // Clears the way for a new entry that is not a folder: a file or link at
  // `name` in `parent` is removed, a folder there is "Is a directory". The
  // system's error alone.
  static base::Status clear_slot(int parent, const std::string& name);

  // A new, empty file `name` in `parent` (mode `mode` less the umask) in
  // place of any file or link there (clear_slot), never made through a
  // link. The system's error alone.
  static base::Result<platform::UniqueFd> create_file(int parent, const std::string& name, mode_t mode);

  // The symbolic link `name` in `parent` holding `target`, in place of any
  // file or link there (clear_slot). The text must have passed check_link.
  // The system's error alone.
  static base::Status make_link(int parent, const std::string& name, std::string_view target);

 private:
  explicit UnpackWriter(platform::UniqueFd root) : root_(std::move(root)) {}

  platform::UniqueFd root_;
};

}  // namespace installer
