/*
 * Chooses GTK's dark-theme flag from a ThemePreference and the desktop's colour scheme. start()
 * applies the current choice at once. It then opens the session bus, subscribes to the settings
 * portal's SettingChanged signal and sends an asynchronous Read of the color-scheme key. The Read
 * reply (on_read) and later signals (on_signal) both pass through read_dark into desktop_changed,
 * which stores the flag and calls apply. set_preference also ends in apply, so GTK's setting
 * follows the last preference and the last desktop value. The destructor cancels a pending Read
 * and drops the subscription.
 */
#include "shell/theme.hpp"

#include <gtk/gtk.h>

#include <cstring>

#include "shell/owned.hpp"

namespace shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

using OwnedVariant = Owned<GVariant, g_variant_unref>;

// The portal's Read wraps the value in one or two variants.
OwnedVariant unwrap(GVariant* value) {
  // Takes its own reference so the loop can replace and release the inner layers while the
  // caller's value stays untouched; for example, v(v(uint32 1)) is unwrapped twice to uint32 1.
  OwnedVariant current(g_variant_ref(value));
  while (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT)) {
    current.reset(g_variant_get_variant(current.get()));
  }
  return current;
}

bool read_dark(GVariant* value, bool* dark) {
  OwnedVariant inner = unwrap(value);
  // A value of any other type, such as a string, is reported as unreadable, and callers then leave
  // desktop_dark_ as it was.
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return false;
  *dark = ThemeController::scheme_is_dark(g_variant_get_uint32(inner.get()));
  return true;
}

}  // namespace

ThemeController::~ThemeController() {
  // Cancelling makes the pending Read finish with an error, so on_read returns before it touches
  // the destroyed controller through `self`.
  if (cancel_) g_cancellable_cancel(cancel_.get());
  // subscription_ stays 0 when start() never subscribed, so there is nothing to undo.
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void ThemeController::start() {
  // Applied before the bus is touched, so a forced preference, or light for "system", takes effect
  // even when no bus or portal ever answers.
  apply();
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return;  // no session bus: the desktop's setting reads as light
  // There is no argument filter, so every SettingChanged arrives and on_signal picks out the one
  // namespace and key. The subscription is made before the Read is sent, so a change that happens
  // while the Read is pending is not missed.
  subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kPortal, kSettings, "SettingChanged", kPortalPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  cancel_.reset(g_cancellable_new());
  // The bus's own time-out: the portal may be started on demand by this very
  // call, which takes a while on a busy desktop.
  g_dbus_connection_call(bus_.get(), kPortal, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         cancel_.get(), on_read, this);
}

void ThemeController::on_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* failure = nullptr;
  // Returns null and fills `failure` on cancellation, on a missing portal or on a reply of the
  // wrong type.
  OwnedVariant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure));
  // Owning the error frees it on every return path, including the early one below.
  Owned<GError, g_error_free> error(failure);
  // Cancelled (the controller is gone) or no portal: nothing to follow.
  if (!reply) return;
  // The call asked for reply type "(v)", so a non-null reply always has child 0.
  OwnedVariant value(g_variant_get_child_value(reply.get(), 0));
  bool dark = false;
  if (read_dark(value.get(), &dark)) static_cast<ThemeController*>(self)->desktop_changed(dark);
}

void ThemeController::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings are borrowed from `parameters`; "v" hands back a new reference, which `owned`
  // releases.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  OwnedVariant owned(value);
  bool dark = false;
  // Settings from other namespaces or keys, and unreadable values, change nothing.
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0 && read_dark(value, &dark)) {
    static_cast<ThemeController*>(self)->desktop_changed(dark);
  }
}

void ThemeController::desktop_changed(bool dark) {
  // Stored even while light or dark is forced, so switching back to "system" later uses the latest
  // desktop value.
  desktop_dark_ = dark;
  apply();
}

void ThemeController::set_preference(ThemePreference preference) {
  preference_ = preference;
  apply();
}

void ThemeController::apply() const {
  GtkSettings* settings = gtk_settings_get_default();
  // With no default GtkSettings (no display opened yet), there is nothing to set.
  if (!settings) return;
  bool dark = false;
  switch (preference_) {
    case ThemePreference::system: dark = desktop_dark_; break;
    case ThemePreference::light: dark = false; break;
    case ThemePreference::dark: dark = true; break;
  }
  // The property takes a gboolean, and the varargs list is ended by nullptr.
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace shell
