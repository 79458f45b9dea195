// A temporary folder removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace test
