// Start-up of the real application: the embedded page in the real window,
// the stored theme, the single-instance hand-over and the web view's data.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/command_handler.hpp"
#include "app/updater_service.hpp"
#include "shell/shell_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

class AppStartup : public test::ShellTest {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    // The page loads the catalog as it starts: developer mode with an empty
    // local catalog, so that nothing leaves the machine.
    ASSERT_TRUE(test::write_file(catalog_, R"({"generatedAt": "2026-01-01T00:00:00Z", "plugins": []})"));
    write_settings(settings_text("system"));
  }

  void write_settings(const std::string& text) {
    ASSERT_TRUE(test::write_file(dir_ / "data" / "Vellmoor Plugins" / "settings.json", text));
  }
  std::string settings_text(const std::string& theme) const {
    return R"({"catalogUrl": ")" + catalog_.string() + R"(", "channel": "stable", "theme": ")" + theme +
           R"(", "developerMode": true})";
  }

  // Builds the application in this process as run() does.
  void start() {
    auto context = config::build_context(config::embedded_page_files());
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    context_ = std::make_unique<config::ApplicationContext>(std::move(*context));
    // The page asks for the update status as it starts: the commands get a
    // build without an update feed, so that nothing leaves the machine.
    app::CommandEnv commands;
    commands.update_host = [](const shell::AppHandle& app) {
      app_update::Host host = app::default_update_host(app);
      host.feed_url.clear();
      return host;
    };
    open(app::make_builder(*context_)
             .command_handler(app::make_command_handler(std::move(commands)))
             .build(app::shell_config(*context_)));
  }

  static bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }

  std::filesystem::path catalog_ = dir_ / "catalog" / "index.json";
  std::unique_ptr<config::ApplicationContext> context_;
};

TEST_F(AppStartup, TheEmbeddedPageLoadsInTheMainWindowAndItsScriptRuns) {
  start();
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "vellmoor://localhost/index.html");
  // The page's script rendered into its root and reached the shell.
  ASSERT_TRUE(test::spin_until([&] { return js("return String(document.getElementById('root').childElementCount > 0)") == "true"; }));
  EXPECT_EQ(js("return document.title"), "Vellmoor Plugins");
  EXPECT_EQ(js("return await window.__VLR_INTERNALS__.invoke('plugin:app|version', {})"), "0.5.0");
  EXPECT_EQ(js("return await window.__VLR_INTERNALS__.invoke('plugin:app|bundle_type', {})"), "appimage");
  // Other page files come through the scheme with their types.
  EXPECT_EQ(js("const r = await fetch('/third-party-notices.txt'); return r.status + ' ' + r.headers.get('Content-Type')"),
            "200 text/plain");
  EXPECT_EQ(js("const r = await fetch('/settings'); return r.status + ' ' + (await r.text()).trimStart().slice(0, 1)"),
            "200 <");

  GtkWindow* window = app_->gtk_window("main");
  EXPECT_STREQ(gtk_window_get_title(window), "Vellmoor Plugins");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 700);
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  // The window cannot be made smaller than its minimum size.
  gtk_window_resize(window, 100, 100);
  ASSERT_TRUE(test::spin_until([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window), &a);
    return a.width == 640 && a.height == 520;
  }));

  // The three services are in place.
  const auto updater = app::UpdaterService::of(app_->handle());
  ASSERT_NE(updater, nullptr);
  const app_update::Host host = updater->host();
  EXPECT_EQ(host.updater.pubkey, context_->config.plugins.updater.pubkey);
  EXPECT_FALSE(host.updater.pubkey.empty());
  EXPECT_EQ(host.updater.current_version, "0.5.0");
  EXPECT_EQ(host.updater.bundle_type, "appimage");
  EXPECT_TRUE(host.restart);
  EXPECT_TRUE(app_->handle().opener());
}

// What names the application's desktop entry, whose icon the desktop shows
// for the window: under Wayland its app id, which GTK takes from the program
// name, on X11 its class.
TEST_F(AppStartup, TheWindowNamesTheApplicationsDesktopEntry) {
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, VLR_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr));
  gchar* wm_class = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
  const std::string entry_class = wm_class ? wm_class : "";
  g_free(wm_class);
  g_key_file_free(entry);
  // The entry is named after the application identifier.
  const std::string entry_name = std::filesystem::path(VLR_DESKTOP_ENTRY).stem().string();

  start();
  EXPECT_EQ(context_->config.identifier, entry_name);
  EXPECT_STREQ(g_get_prgname(), entry_name.c_str());
  // WM_CLASS: the instance name, then the class, each ended by a zero byte.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app_->gtk_window("main")));
  ASSERT_NE(window, nullptr);
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(gdk_property_get(window, gdk_atom_intern_static_string("WM_CLASS"), GDK_NONE, 0, 1024, FALSE, &type,
                               &format, &length, &data));
  const std::string property(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  EXPECT_EQ(property, entry_name + '\0' + entry_class + '\0');
  EXPECT_EQ(entry_class, entry_name);
}

TEST_F(AppStartup, TheStoredThemeIsAppliedAtStart) {
  write_settings(settings_text("dark"));
  start();
  ASSERT_TRUE(test::spin_until([] { return prefers_dark(); }));
  EXPECT_EQ(js("return String(matchMedia('(prefers-color-scheme: dark)').matches)"), "true");
  // set_theme's path: applying another theme later switches the window.
  app::apply_theme(app_->handle(), settings::Theme::Light);
  ASSERT_TRUE(test::spin_until([] { return !prefers_dark(); }));
}

TEST_F(AppStartup, UnreadableSettingsMeanTheSystemTheme) {
  // A folder where the settings file should be: the file cannot be read.
  std::filesystem::remove(dir_ / "data" / "Vellmoor Plugins" / "settings.json");
  std::filesystem::create_directories(dir_ / "data" / "Vellmoor Plugins" / "settings.json");
  start();
  test::spin_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(prefers_dark());  // no desktop setting on this bus: light
  EXPECT_EQ(js("return document.title"), "Vellmoor Plugins");
}

TEST_F(AppStartup, WhatAnUpdateCutOffLeftBesideTheAppImageGoesAsTheProgramStarts) {
  // The AppImage the program was started from; beside it, the temporary
  // file of an update whose write the end of the program cut off, as large
  // as the AppImage, and that of an update a second copy of the program is
  // writing now, which holds its lock.
  const std::filesystem::path apps = dir_ / "Applications";
  const std::filesystem::path appimage = apps / "Vellmoor_Plugins.AppImage";
  const std::string program(1 << 20, 'p');
  ASSERT_TRUE(test::write_file(appimage, program));
  const std::filesystem::path cut_off = apps / ".Vellmoor_Plugins.AppImage.update-q7Rx2K";
  const std::filesystem::path written = apps / ".Vellmoor_Plugins.AppImage.update-Wn4sT0";
  ASSERT_TRUE(test::write_file(cut_off, program));
  ASSERT_TRUE(test::write_file(written, "half"));
  const int writer = ::open(written.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  env_.set("APPIMAGE", appimage.string());

  start();
  const bool cut_off_left = std::filesystem::exists(cut_off);
  const bool written_left = std::filesystem::exists(written);
  ::close(writer);

  EXPECT_FALSE(cut_off_left) << "the leftover of the cut-off update stays";
  EXPECT_TRUE(written_left) << "the update being written was removed";
  EXPECT_EQ(test::read_file(appimage), program);
}

TEST_F(AppStartup, ASecondLaunchBringsTheWindowBackAndOpensNone) {
  start();
  GtkWindow* window = app_->gtk_window("main");
  gtk_widget_hide(GTK_WIDGET(window));
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  // The real program, started again in the same session, with arguments.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_cwd(launcher, dir_.path().c_str());
  const char* argv[] = {VLR_APP_PROGRAM, "/some/file.ofx", "--flag", nullptr};
  GSubprocess* second = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
  g_object_unref(launcher);
  ASSERT_NE(second, nullptr);
  bool done = false;
  g_subprocess_wait_async(
      second, nullptr, +[](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &done);
  ASSERT_TRUE(test::spin_until([&] { return done; }, std::chrono::seconds(60)));
  ASSERT_TRUE(g_subprocess_get_if_exited(second));
  EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
  g_object_unref(second);

  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }));
  // Still the one window of the first instance.
  GList* toplevels = gtk_window_list_toplevels();
  int app_windows = 0;
  for (GList* l = toplevels; l; l = l->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Vellmoor Plugins") == 0) ++app_windows;
  }
  g_list_free(toplevels);
  EXPECT_EQ(app_windows, 1);
}

TEST_F(AppStartup, WhatThePageStoresSurvivesARestart) {
  start();
  EXPECT_EQ(js("localStorage.setItem('dismissedAppUpdate', '0.9.1'); return 'ok'"), "ok");
  app_.reset();
  start();
  EXPECT_EQ(js("return String(localStorage.getItem('dismissedAppUpdate'))"), "0.9.1");
  // Kept beside the application's data folder, named after the identifier.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "com.vellmoor.pluginmanager"));
}

TEST_F(AppStartup, TheSelfUpdateCommandsUseTheUpdaterServiceAndTheCompiledInFeed) {
  start();
  const app_update::Host host = app::default_update_host(app_->handle());
  EXPECT_EQ(host.feed_url, app_update::UPDATE_FEED_URL);
  EXPECT_EQ(host.updater.pubkey, context_->config.plugins.updater.pubkey);
  EXPECT_FALSE(host.updater.pubkey.empty());
  EXPECT_EQ(host.updater.current_version, "0.5.0");
  EXPECT_EQ(host.updater.bundle_type, "appimage");
  EXPECT_TRUE(host.restart);
}

TEST_F(AppStartup, ThePageShowsWhatItsCommandsAnswer) {
  // A local catalog with one plugin, and the dark theme stored.
  const std::string manifest = R"({"pluginId": "grain", "displayName": "Film Grain", "version": "1.0.0",
    "platforms": [{"platform": "linux", "arch": "x86_64", "downloadUrl": "grain.tar.gz", "sha256": "00",
                   "packageType": "tar.gz", "bundleName": "Grain.ofx.bundle", "bundleIdentifier": "com.example.grain",
                   "installPath": ")" + (dir_ / "ofx").string() + R"("}]})";
  ASSERT_TRUE(test::write_file(dir_ / "catalog" / "grain" / "manifest.json", manifest));
  ASSERT_TRUE(test::write_file(catalog_, R"({"generatedAt": "2026-01-01T00:00:00Z", "plugins": [
    {"pluginId": "grain", "displayName": "Film Grain", "manifestUrl": "grain/manifest.json"}]})"));
  write_settings(settings_text("dark"));
  start();
  EXPECT_TRUE(test::spin_until([&] {
    return js("return String(document.querySelector('.plugin-name')?.textContent)") == "Film Grain";
  }));
  EXPECT_TRUE(test::spin_until(
      [&] { return js("return String(document.documentElement.getAttribute('data-theme'))") == "dark"; }));
  // The dashboard's complete load saved the catalog copy.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "Vellmoor Plugins" / "catalog-cache.json"));
}

}  // namespace
