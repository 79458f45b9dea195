// The bodies of the page commands, each taking its decoded arguments (and the
// application handle where it acts on the window or the shell's services).
//
// Every body blocks while it works and runs on a worker thread of the task
// pool (see command_handler.hpp). It reads what it needs from the data files
// and answers with its result as compact JSON ("null" for none), or with the
// rejection text: the compact JSON of the error record (models::UiError)
// built with the command's context label.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app_update/app_update.hpp"
#include "models/records.hpp"
#include "settings/enums.hpp"
#include "shell/shell.hpp"

namespace app {

// The answer to one call: the result's JSON text, or the rejection text.
using Answer = std::expected<std::string, std::string>;

// Context labels of the error records.
inline constexpr std::string_view kCatalogLabel = "catalog";
inline constexpr std::string_view kVersionsLabel = "versions";
inline constexpr std::string_view kActivityLabel = "activity";
inline constexpr std::string_view kReleaseNotesLabel = "release_notes";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kPluginActionLabel = "plugin_action";

namespace commands {

// "dashboard_state": the catalog with every plugin's state. Label "catalog";
// its error record also carries the catalog address and channel.
Answer dashboard_state();

// "apply_plugin_action": runs one action on one plugin ("install",
// "update", "reinstall", "downgrade" with an optional version; "adopt",
// "uninstall"), sending its phases to every window as "plugin-progress"
// events; the outcome is in the activity log before the answer. Blocks for
// as long as the administrator prompt is open. Label "plugin_action".
// `after_progress`, when set, is called after each event has been sent.
Answer apply_plugin_action(const shell::AppHandle& app, const std::string& plugin_id, const std::string& action,
                           const std::optional<std::string>& version,
                           const std::function<void(const models::InstallProgress&)>& after_progress = {});

// "plugin_versions": the versions the plugin's stable manifest offers, each
// against the installed copy. Label "versions".
Answer plugin_versions(const std::string& plugin_id);

// "open_release_notes": resolves the plugin (a result from the catalog cache
// is accepted) and hands its release-notes address to the link opener.
// Label "release_notes".
Answer open_release_notes(const shell::AppHandle& app, const std::string& plugin_id);

// "activity_log": the stored entries, newest first. Label "activity".
Answer activity_log();

// "preferences": the theme and developer mode; theme "system" and developer
// mode off when the settings cannot be read. Never fails.
Answer preferences();

// The four settings changes: load, change one field, save, under the
// settings lock. Label "settings".
// "set_catalog_url": none, or a text that is blank (Unicode white space),
// clears the stored address; any other text is stored exactly as sent.
Answer set_catalog_url(const std::optional<std::string>& url);
Answer set_channel(settings::Channel channel);
Answer set_developer_mode(bool enabled);
// "set_theme": also applies the theme to window "main", only once it is
// stored.
Answer set_theme(const shell::AppHandle& app, settings::Theme theme);

// "app_update_status": never fails.
Answer app_update_status(const app_update::Host& host);
// "install_app_update": never fails; nothing after a successful install,
// when the application restarts and the call stays unanswered.
std::optional<Answer> install_app_update(const app_update::Host& host);

}  // namespace commands
}  // namespace app
