/*
 * Loads, saves and updates the settings through one JSON store of the settings file, and reads
 * theme and channel arguments through the enumerations' word tables.
 */
#include "settings/settings.hpp"

#include "platform/json_store.hpp"

namespace settings {
namespace {

// constinit makes the store exist before any dynamic initialization runs.
constinit platform::JsonStore<Settings> store(platform::SETTINGS_FILE, "settings");

}  // namespace

base::Result<Settings> load() { return store.load(); }

base::Status save(const Settings& settings) { return store.save(settings); }

base::Result<Settings> update(const std::function<base::Status(Settings&)>& change) { return store.update(change); }

base::Result<Theme> theme_from_arg(const json::Value& value) { return json::from_value<Theme>(value); }
base::Result<Channel> channel_from_arg(const json::Value& value) { return json::from_value<Channel>(value); }

}  // namespace settings
