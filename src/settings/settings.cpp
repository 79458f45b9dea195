#include "settings/settings.hpp"

#include <mutex>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace settings {
namespace {

std::mutex settings_lock;

base::Result<std::filesystem::path> settings_path() {
  return TRY(platform::app_data_dir()) / platform::SETTINGS_FILE;
}

base::Status save_unlocked(const Settings& settings) {
  auto path = TRY(settings_path());
  auto dir = path.parent_path();
  TRY_CTX(platform::create_dir_all(dir), "Failed to create " + platform::display_path(dir));
  TRY_CTX(platform::write_file_atomic(path, json::to_string_pretty(settings)),
          "Failed to write settings to " + platform::display_path(path));
  return {};
}

}  // namespace

base::Result<Settings> load() {
  auto path = TRY(settings_path());
  if (!platform::metadata_ok(path)) return Settings{};
  std::string text =
      TRY_CTX(platform::read_text_file(path), "Failed to read settings from " + platform::display_path(path));
  return json::from_str<Settings>(text).value_or(Settings{});
}

base::Status save(const Settings& settings) {
  std::lock_guard lock(settings_lock);
  return save_unlocked(settings);
}

base::Result<Settings> update(const std::function<base::Status(Settings&)>& change) {
  std::lock_guard lock(settings_lock);
  Settings settings = TRY(load());
  TRY(change(settings));
  TRY(save_unlocked(settings));
  return settings;
}

base::Result<Theme> theme_from_arg(const json::Value& value) { return json::from_value<Theme>(value); }
base::Result<Channel> channel_from_arg(const json::Value& value) { return json::from_value<Channel>(value); }

}  // namespace settings
