// The window theme: a forced light or dark preference, or the desktop's
// colour scheme read from the settings portal over D-Bus and followed when it
// changes (light when there is no portal or it states no preference).
// GTK's dark preference carries the choice; the web views' CSS
// `prefers-color-scheme` follows it. Main thread only.
#pragma once

#include <gio/gio.h>

#include "shell/owned.hpp"
#include "shell/shell.hpp"

namespace shell {

class ThemeController {
 public:
  ThemeController() = default;
  ThemeController(const ThemeController&) = delete;
  ThemeController& operator=(const ThemeController&) = delete;
  ~ThemeController();

  // Starts following the desktop's setting (asynchronously).
  void start();
  void set_preference(ThemePreference preference);
  ThemePreference preference() const { return preference_; }
  // Whether the desktop asks for dark, as last read.
  bool desktop_prefers_dark() const { return desktop_dark_; }

  // The portal's "color-scheme" value (0 none, 1 dark, 2 light) as a dark flag.
  static bool scheme_is_dark(guint32 value) { return value == 1; }

 private:
  void apply() const;
  void desktop_changed(bool dark);
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self);

  ThemePreference preference_ = ThemePreference::system;
  bool desktop_dark_ = false;
  Owned<GDBusConnection> bus_;
  guint subscription_ = 0;
  Owned<GCancellable> cancel_;
};

}  // namespace shell
