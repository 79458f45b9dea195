// Where the application keeps its files, and which catalog packages fit this
// machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/own_dir.hpp"

namespace platform {

// The host, fixed at build time.
inline constexpr std::string_view HOST_PLATFORM = "linux";
inline constexpr std::string_view HOST_ARCH = "x86_64";

// The folder name inside the XDG data directory, and the files kept there.
inline constexpr std::string_view APP_DIR_NAME = "Vellmoor Plugins";
inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view INSTALL_STATE_FILE = "install-state.json";
inline constexpr std::string_view ACTIVITY_LOG_FILE = "activity-log.json";
inline constexpr std::string_view CATALOG_CACHE_FILE = "catalog-cache.json";

// The user's home folder: $HOME when set and not empty, else the user
// database entry of the real user id; none without either.
std::optional<std::string> home_dir();

// $XDG_DATA_HOME when it is an absolute path, else the home directory
// ($HOME when set and not empty, else the user database entry of the real
// user id) joined with ".local/share"; then joined with "Vellmoor Plugins".
// Worked out afresh on every call. The folder is not created (its writers
// do that, mode 0700, with any missing folder on the way), but it is
// checked as keep_own_dir_private does (the folders on the way to it
// always, see there; the folder itself where it exists): it must be the user's
// (or root's), never another account's nor reached through another
// account's symbolic link, and when other accounts have any access to it
// it is made private first, so that nothing is read from or written to a
// folder others could change. Fails with "Could not determine the local
// data directory" when there is no home directory, and with the check's
// errors under the subject "The data folder" ("The data folder PATH
// belongs to another account, "bob" (uid 1001)", "The data folder PATH is
// open to other accounts and could not be made private: ...").
base::Result<std::filesystem::path> app_data_dir();

// The data folder and the folder itself, checked once as app_data_dir
// checks it and opened (`folder.fd` is -1 while there is none): a store
// that reads or writes its file right after passes the folder on instead of
// checking it again.
struct DataFolder {
  std::filesystem::path path;
  OwnDir folder;
};
base::Result<DataFolder> open_app_data_dir();

// The data folder as app_data_dir finds it, checked as check_own_dir does,
// changing nothing: the refusal app_data_dir would give now.
base::Result<std::filesystem::path> check_app_data_dir();

// True when a package for `platform` and `arch` is meant for this host:
// platform "linux" and arch "any", "universal" or "x86_64", with ASCII
// capitals folded and nothing else forgiven.
bool package_matches_host(std::string_view platform, std::string_view arch);

}  // namespace platform
