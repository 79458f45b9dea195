/*
 * Finds the home folder and the data folder, and matches catalog packages to the host. The data
 * folder's path is worked out unchecked, then handed to open_own_dir or check_own_dir under the
 * subject "The data folder". Each public way to the folder runs those checks first.
 */
#include "platform/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/own_dir.hpp"
#include "platform/system.hpp"

namespace platform {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = look_up_entry(entry, buffer, [](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(::getuid(), e, b, n, f);
  });
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

namespace {

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  // Only `text` is folded, so `lower` must be given in lower case: "LINUX" matches "linux", but a
  // capital in `lower` never matches.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where the data folder is, unchecked.
base::Result<std::filesystem::path> data_folder_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home) return base::fail("Could not determine the local data directory");
    // With HOME "/home/ann/", this gives "/home/ann/.local/share".
    base = std::filesystem::path(*home) / ".local/share";
  }
  return base / APP_DIR_NAME;
}

constexpr std::string_view kDataFolder = "The data folder";

}  // namespace

base::Result<DataFolder> open_app_data_dir() {
  std::filesystem::path dir = TRY(data_folder_path());
  OwnDir folder = TRY(open_own_dir(dir, kDataFolder));
  return DataFolder{std::move(dir), std::move(folder)};
}

base::Result<std::filesystem::path> check_app_data_dir() {
  std::filesystem::path dir = TRY(data_folder_path());
  TRY(check_own_dir(dir, kDataFolder));
  return dir;
}

// The folder is opened and checked, but only its path is returned; the opened folder is dropped.
base::Result<std::filesystem::path> app_data_dir() { return TRY(open_app_data_dir()).path; }

bool package_matches_host(std::string_view platform, std::string_view arch) {
  if (!equals_ascii_folded(platform, HOST_PLATFORM)) return false;
  return equals_ascii_folded(arch, "any") || equals_ascii_folded(arch, "universal") ||
         equals_ascii_folded(arch, HOST_ARCH);
}

}  // namespace platform
