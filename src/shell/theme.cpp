#include "shell/theme.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The portal's Read wraps the value in one or two variants.
GVariant* unwrap(GVariant* value) {
  GVariant* current = g_variant_ref(value);
  while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  return current;
}

bool read_dark(GVariant* value, bool* dark) {
  GVariant* inner = unwrap(value);
  bool ok = false;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    *dark = ThemeController::scheme_is_dark(g_variant_get_uint32(inner));
    ok = true;
  }
  g_variant_unref(inner);
  return ok;
}

}  // namespace

ThemeController::~ThemeController() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void ThemeController::start() {
  apply();
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;  // no session bus: the desktop's setting reads as light
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPortalPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  cancel_ = g_cancellable_new();
  // The bus's own time-out: the portal may be started on demand by this very
  // call, which takes a while on a busy desktop.
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, on_read, this);
}

void ThemeController::on_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Cancelled (the controller is gone) or no portal: nothing to follow.
    g_error_free(error);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  bool dark = false;
  if (read_dark(value, &dark)) static_cast<ThemeController*>(self)->desktop_changed(dark);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ThemeController::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  bool dark = false;
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0 && read_dark(value, &dark)) {
    static_cast<ThemeController*>(self)->desktop_changed(dark);
  }
  g_variant_unref(value);
}

void ThemeController::desktop_changed(bool dark) {
  desktop_dark_ = dark;
  apply();
}

void ThemeController::set_preference(ThemePreference preference) {
  preference_ = preference;
  apply();
}

void ThemeController::apply() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  bool dark = false;
  switch (preference_) {
    case ThemePreference::system: dark = desktop_dark_; break;
    case ThemePreference::light: dark = false; break;
    case ThemePreference::dark: dark = true; break;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace shell
