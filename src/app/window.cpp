/*
 * Handlers for the window named "main": setup applies the stored theme, or the system theme when
 * settings cannot be loaded, and a second launch brings the window forward.
 */
#include "app/app.hpp"
#include "settings/settings.hpp"

namespace app {

base::Status on_setup(const shell::AppHandle& app) {
  auto stored = settings::load();
  apply_theme(app, stored ? stored->theme : settings::Theme::System);
  return {};
}

void apply_theme(const shell::AppHandle& app, settings::Theme theme) {
  auto window = app.get_window("main");
  // Each handler does nothing when no such window exists.
  if (!window) return;
  switch (theme) {
    case settings::Theme::System: window->set_theme(shell::ThemePreference::system); break;
    case settings::Theme::Light: window->set_theme(shell::ThemePreference::light); break;
    case settings::Theme::Dark: window->set_theme(shell::ThemePreference::dark); break;
  }
}

// The second instance's arguments and directory are ignored; only its startup id reaches
// set_focus.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string,
                        std::string startup_id) {
  auto window = app.get_window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus(std::move(startup_id));
}

}  // namespace app
