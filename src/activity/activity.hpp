// The activity log: the outcome of the last 100 plugin actions in
// "activity-log.json" in the data directory, oldest first on disk and newest
// first for the page. Recording never fails its caller; a log that cannot
// be written costs one line on standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "models/records.hpp"

namespace platform {
class FileLock;
}

namespace activity {

inline constexpr std::size_t MAX_ENTRIES = 100;
inline constexpr std::size_t MAX_DETAILS_CHARS = 4000;

// The whole file: {"entries": [...]}, oldest first.
struct ActivityLogFile {
  std::vector<models::ActivityEntry> entries;
};

constexpr auto json_record(std::type_identity<ActivityLogFile>) {
  using T = ActivityLogFile;
  return json::record<T>("ActivityLogFile", json::field("entries", &T::entries, json::default_if_absent));
}

// Serialises every read-and-rewrite of the log against other appends and
// reads of the file in this process. Taken under a base::ExitGuard: a read
// or an append may write the file.
inline std::mutex LOG_LOCK;

// Records the outcome of one plugin action (success: the operation result;
// failure: the error, classified under "plugin_action"). Never fails.
void record_plugin_action(std::string_view plugin_id, std::string_view action,
                          const base::Result<models::PluginOperationResult>& outcome);

// The stored entries, newest first; fails only when the data directory
// cannot be determined.
base::Result<std::vector<models::ActivityEntry>> recent();

// Adds `entry` to the log at `file`, keeps the newest MAX_ENTRIES and
// rewrites the file through platform::write_locked. Callers hold LOG_LOCK;
// the file's platform::FileLock, taken there for the whole read-and-rewrite,
// makes appends of other processes wait.
base::Status append(const std::filesystem::path& file, models::ActivityEntry entry);

// The stored entries, oldest first; empty whenever the file cannot be read
// (another account's included, see platform::read_store_file) or parsed.
// `held`: the file's lock, when the caller holds it (an append).
std::vector<models::ActivityEntry> load_file(const std::filesystem::path& file,
                                             const platform::FileLock* held = nullptr);

// `text` with the query part of every "http://" or "https://" address
// removed, capped at MAX_DETAILS_CHARS characters (then followed by "…").
std::string bounded_details(std::string_view text);

}  // namespace activity
