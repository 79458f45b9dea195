/*
 * Implements the page command bodies by calling the catalog, installer, activity, settings and
 * self-update code and shaping each result into an Answer. json_answer and null_answer serialise a
 * success or turn the error into a UiError record under the command's label. Plugin actions report
 * progress through EventProgressSink, which emits each event to the windows before running the
 * optional hook. The setting setters each pass a one-field change to settings::update, and
 * set_theme applies the theme only once that save has succeeded.
 */
#include "app/commands.hpp"

#include <utility>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "base/text.hpp"
#include "catalog/dashboard.hpp"
#include "catalog/resolve.hpp"
#include "catalog/versions.hpp"
#include "installer/installer.hpp"
#include "json/json.hpp"
#include "models/records.hpp"
#include "models/ui_error.hpp"
#include "settings/settings.hpp"

namespace app {
namespace {

std::string error_record(std::string_view label, const base::Error& error) {
  return models::UiError::from_error(label, error).to_json_string();
}

// The value as compact JSON, or the error record under `label`.
template <class T>
Answer json_answer(std::string_view label, const base::Result<T>& result) {
  // A failure becomes the rejection text, the compact JSON of the error record built with `label`.
  if (!result) return std::unexpected(error_record(label, result.error()));
  return json::to_string(*result);
}

// Null, or the error record under `label`.
template <class T>
Answer null_answer(std::string_view label, const base::Result<T>& result) {
  if (!result) return std::unexpected(error_record(label, result.error()));
  // On success the value itself is dropped; the page only receives the JSON literal null.
  return "null";
}

// Sends an action's progress to every window of the application.
class EventProgressSink final : public installer::ProgressSink {
 public:
  EventProgressSink(shell::AppHandle app, const std::function<void(const models::InstallProgress&)>& after)
      : app_(std::move(app)), after_(after) {}
  void send_progress(const models::InstallProgress& progress) override {
    // The event is emitted before the hook runs, so the hook always sees progress the windows have
    // already been sent.
    app_.emit(std::string(installer::PROGRESS_EVENT), json::to_string(progress));
    if (after_) after_(progress);
  }

 private:
  shell::AppHandle app_;
  // Held by reference, so the function passed to the constructor must outlive the sink;
  // apply_plugin_action keeps both alive for the whole action.
  const std::function<void(const models::InstallProgress&)>& after_;
};

base::Status open_release_notes_of(const shell::AppHandle& app, const std::string& plugin_id) {
  // Each TRY returns its error early, and null_answer turns it into the "release_notes" record.
  const catalog::ResolvedPlugin plugin = TRY(catalog::resolve_plugin(plugin_id));
  const std::string address = TRY(plugin.release_notes_target());
  const std::shared_ptr<shell::Opener> opener = app.opener();
  // Without an opener service the call fails with this text rather than doing nothing.
  if (!opener) return base::fail("Could not open the release notes: no link opener is available");
  TRY_CTX(opener->open_url(address), "Could not open the release notes");
  return {};
}

}  // namespace

namespace commands {

Answer dashboard_state() {
  auto dashboard = catalog::dashboard_state();
  // This error is serialised by its own to_json_string rather than through error_record.
  if (!dashboard) return std::unexpected(dashboard.error().to_json_string());
  return json::to_string(*dashboard);
}

Answer apply_plugin_action(const shell::AppHandle& app, const std::string& plugin_id, const std::string& action,
                           const std::optional<std::string>& version,
                           const std::function<void(const models::InstallProgress&)>& after_progress) {
  EventProgressSink sink(app, after_progress);
  return json_answer(kPluginActionLabel, installer::apply_plugin_action(sink, plugin_id, action, version));
}

Answer plugin_versions(const std::string& plugin_id) {
  return json_answer(kVersionsLabel, catalog::plugin_versions(plugin_id));
}

Answer open_release_notes(const shell::AppHandle& app, const std::string& plugin_id) {
  return null_answer(kReleaseNotesLabel, open_release_notes_of(app, plugin_id));
}

Answer activity_log() {
  return json_answer(kActivityLabel, activity::recent());
}

Answer preferences() {
  models::Preferences out;
  // When the settings cannot be loaded, `out` keeps the defaults of models::Preferences.
  if (auto stored = settings::load()) {
    out.theme = stored->theme;
    out.developer_mode = stored->developer_mode;
  }
  // Set to false whatever the stored settings hold.
  out.developer_mode_locked = false;
  return json::to_string(out);
}

Answer set_catalog_url(const std::optional<std::string>& url) {
  std::optional<std::string> stored;
  // A blank text such as "  " clears the address just as none does; any other text, surrounding
  // spaces included, is stored unchanged.
  if (url && !base::is_blank(*url)) stored = *url;
  return null_answer(kSettingsLabel, settings::update([&](settings::Settings& s) { s.catalog_url = stored; }));
}

Answer set_channel(settings::Channel channel) {
  return null_answer(kSettingsLabel, settings::update([&](settings::Settings& s) { s.channel = channel; }));
}

Answer set_developer_mode(bool enabled) {
  return null_answer(kSettingsLabel, settings::update([&](settings::Settings& s) { s.developer_mode = enabled; }));
}

Answer set_theme(const shell::AppHandle& app, settings::Theme theme) {
  auto saved = settings::update([&](settings::Settings& s) { s.theme = theme; });
  // If the save fails the window keeps its current theme and the page gets the settings error.
  if (saved) apply_theme(app, theme);
  return null_answer(kSettingsLabel, saved);
}

// The status is serialised directly, with no error path and no label.
Answer app_update_status(const app_update::Host& host) { return json::to_string(app_update::status(host)); }

std::optional<Answer> install_app_update(const app_update::Host& host) {
  auto result = app_update::install(host);
  // A result that tests false gives no answer, so the handler parks the reply and the call stays
  // unanswered.
  if (!result) return std::nullopt;
  return Answer(json::to_string(*result));
}

}  // namespace commands
}  // namespace app
