// A temporary folder removed with everything in it when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent folders); returns false on failure.
bool write_file(const std::filesystem::path& path, std::string_view content);
// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The permission bits of `path` (symbolic links not followed), or 07777 when
// it cannot be queried.
mode_t mode_of(const std::filesystem::path& path);
// The names in the folder `dir`, in order.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace test
