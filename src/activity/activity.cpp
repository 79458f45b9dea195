#include "activity/activity.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/exit_guard.hpp"
#include "base/stderr_line.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "models/ui_error.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/store_file.hpp"

namespace activity {
namespace {

bool ends_address(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case ',': case '<': case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string bounded_details(std::string_view input) {
  std::string repaired;
  if (!base::is_valid_utf8(input)) {
    repaired = base::from_utf8_lossy(input);
    input = repaired;
  }
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    std::string_view rest = input.substr(i);
    if (rest.starts_with("https://") || rest.starts_with("http://")) {
      std::size_t end = i;
      while (end < input.size() && !ends_address(input[end])) ++end;
      std::string_view address = input.substr(i, end - i);
      out.append(address.substr(0, address.find('?')));
      i = end;
      continue;
    }
    out += input[i++];
  }
  if (base::char_count(out) <= MAX_DETAILS_CHARS) return out;
  std::string bounded(base::take_chars(out, MAX_DETAILS_CHARS));
  bounded += "\xE2\x80\xA6";  // …
  return bounded;
}

namespace {

// The entries of a log file's text as read_store_file gave it: none when it
// could not be read or parsed.
std::vector<models::ActivityEntry> entries_of(const base::Result<std::optional<std::string>>& text) {
  if (!text || !*text) return {};
  auto log = json::from_str<ActivityLogFile>(**text);
  if (!log) return {};
  return std::move(log->entries);
}

}  // namespace

std::vector<models::ActivityEntry> load_file(const std::filesystem::path& file, const platform::FileLock* held) {
  return entries_of(platform::read_store_file(file, held));
}

namespace {

// append, in `folder`, the folder of `file` as the data folder's check
// opened it, or none: then it is checked as write_locked does.
base::Status append_in(std::optional<platform::OwnDir> folder, const std::filesystem::path& file,
                       models::ActivityEntry entry) {
  const std::string failed = "Failed to write the activity log to " + platform::display_path(file);
  auto contents = [&](const platform::FileLock& lock) {
    ActivityLogFile log{load_file(file, &lock)};
    log.entries.push_back(std::move(entry));
    if (log.entries.size() > MAX_ENTRIES)
      log.entries.erase(log.entries.begin(),
                        log.entries.begin() + static_cast<std::ptrdiff_t>(log.entries.size() - MAX_ENTRIES));
    return json::to_string_pretty(log);
  };
  if (folder) return platform::write_locked(std::move(*folder), file, failed, contents);
  return platform::write_locked(file, failed, contents);
}

}  // namespace

base::Status append(const std::filesystem::path& file, models::ActivityEntry entry) {
  return append_in(std::nullopt, file, std::move(entry));
}

void record_plugin_action(std::string_view plugin_id, std::string_view action,
                          const base::Result<models::PluginOperationResult>& outcome) {
  models::ActivityEntry entry;
  entry.at = base::now_rfc3339();
  entry.plugin_id = std::string(plugin_id);
  entry.action = std::string(action);
  if (outcome) {
    entry.outcome = models::ActivityOutcome::Succeeded;
    entry.version = outcome->version;
    entry.summary = outcome->message;
  } else {
    auto record = models::UiError::from_error("plugin_action", outcome.error());
    entry.outcome = models::ActivityOutcome::Failed;
    entry.summary = std::move(record.summary);
    entry.details = bounded_details(record.details);
  }

  // The data folder is checked once and passed on to the write.
  auto data = platform::open_app_data_dir();
  if (!data) {
    base::write_stderr_line("activity log: " + data.error().to_string());
    return;
  }
  base::Status appended;
  {
    const base::ExitGuard guard;  // before the lock: see base::ExitGuard
    std::lock_guard lock(LOG_LOCK);
    const std::filesystem::path file = data->path / platform::ACTIVITY_LOG_FILE;
    appended = append_in(std::move(data->folder), file, std::move(entry));
  }
  if (!appended) base::write_stderr_line("activity log: " + appended.error().to_string());
}

base::Result<std::vector<models::ActivityEntry>> recent() {
  // The data folder is checked once and passed on to the read.
  const platform::DataFolder data = TRY(platform::open_app_data_dir());
  std::vector<models::ActivityEntry> entries;
  {
    // The read may make the file private, a guarded write under the lock.
    const base::ExitGuard guard;  // before the lock: see base::ExitGuard
    std::lock_guard lock(LOG_LOCK);
    entries = entries_of(platform::read_store_file(data.folder, data.path / platform::ACTIVITY_LOG_FILE));
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace activity
