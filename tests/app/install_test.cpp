// What `cmake --install` puts under a prefix: the program, its desktop
// entry named after the application identifier, by which the desktop finds
// it for the window (see AppStartup.TheWindowNamesTheApplicationsDesktopEntry),
// and the icon that entry names, in the standard icon theme.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Finished {
  int status = -1;
  std::string output;  // standard output and error
};

Finished run_command(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  Finished result;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status,
                    &error)) {
    result.output = error->message;
    g_error_free(error);
    return result;
  }
  result.output = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    const Finished installed = run_command({VLR_CMAKE, "--install", VLR_BUILD_DIR, "--prefix", prefix_.path().string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
    auto config = config::configuration();
    ASSERT_TRUE(config.has_value());
    identifier_ = config->identifier;
    entry_ = prefix_ / "share" / "applications" / (identifier_ + ".desktop");
  }

  test::TempDir prefix_;
  std::string identifier_;
  std::filesystem::path entry_;
};

TEST_F(Installation, TheDesktopEntryIsValidAndTheDesktopFindsItByTheApplicationIdentifier) {
  ASSERT_TRUE(std::filesystem::is_regular_file(entry_)) << entry_;
  ASSERT_STRNE(VLR_DESKTOP_FILE_VALIDATE, "") << "desktop-file-validate is missing: run scripts/install-deps.sh";
  const Finished validated = run_command({VLR_DESKTOP_FILE_VALIDATE, entry_.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "") << "no error, warning or hint";

  // The way the desktop looks an entry up by the window's app id. It takes
  // only an entry whose program is on PATH, as the prefix's is once
  // installed where the desktop looks (/usr/local, ~/.local).
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_DATA_DIRS", (prefix_ / "share").string())
      .set("XDG_DATA_HOME", home.path().string())
      .set("PATH", (prefix_ / "bin").string() + ":/usr/bin:/bin");
  GDesktopAppInfo* info = g_desktop_app_info_new((identifier_ + ".desktop").c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Vellmoor Plugins");
  EXPECT_STREQ(g_app_info_get_description(G_APP_INFO(info)), "Manages OFX plugins for DaVinci Resolve");
  EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "StartupNotify"));
  EXPECT_STREQ(g_desktop_app_info_get_startup_wm_class(info), identifier_.c_str());
  // It starts the installed program.
  EXPECT_STREQ(g_app_info_get_executable(G_APP_INFO(info)), "vellmoor-plugins");
  EXPECT_EQ(access((prefix_ / "bin" / "vellmoor-plugins").c_str(), X_OK), 0);
  g_object_unref(info);
}

TEST_F(Installation, TheEntrysIconIsFoundUnderThePrefixAtEachSize) {
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, entry_.c_str(), G_KEY_FILE_NONE, nullptr)) << entry_;
  gchar* icon = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr);
  g_key_file_free(entry);
  ASSERT_NE(icon, nullptr);
  const std::string name = icon;
  g_free(icon);
  EXPECT_EQ(name, identifier_);

  // The icon theme as the desktop reads it, with the prefix's folder first
  // and the system's, which holds the theme's description, after it.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string icons = (prefix_ / "share" / "icons").string();
  const gchar* path[] = {icons.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme, path, 2);
  gtk_icon_theme_set_custom_theme(theme, "hicolor");
  for (const auto& [size, scale] : {std::pair{32, 1}, std::pair{128, 1}, std::pair{128, 2}}) {
    SCOPED_TRACE(std::to_string(size) + "@" + std::to_string(scale));
    GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(theme, name.c_str(), size, scale, GtkIconLookupFlags{});
    ASSERT_NE(info, nullptr);
    const std::string file = gtk_icon_info_get_filename(info);
    EXPECT_TRUE(file.starts_with(icons + "/hicolor/")) << file;
    EXPECT_EQ(gtk_icon_info_get_base_size(info), size);
    EXPECT_EQ(gtk_icon_info_get_base_scale(info), scale);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size * scale);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size * scale);
    g_object_unref(pixbuf);
    g_object_unref(info);
  }
  g_object_unref(theme);
}

}  // namespace
