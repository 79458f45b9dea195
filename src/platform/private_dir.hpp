// Private temporary folders: created fresh with mode 0700 under the system's
// temporary directory and removed with everything in them when released.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

class PrivateDir {
 public:
  // A new folder named `prefix` followed by decimal digits only. The name is
  // chosen like mkdtemp does (random, created atomically, retried on a
  // clash); digits keep words out of paths that end up in error texts.
  // Failure: the system's error, with no message added.
  static base::Result<PrivateDir> create(std::string_view prefix);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes `path` and everything below it, first granting the owner access to
// folders that an unpacked archive left without it. Failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace platform
