// Changes the environment and the umask: runs in its own test executable.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "catalog/cache.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/homeless.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string data_dir_or_error() {
  auto dir = platform::app_data_dir();
  return dir ? dir->string() : "error: " + dir.error().to_string();
}

TEST(DataDir, FollowsTheXdgRules) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/x", "/home/u", "/tmp/x/Vellmoor Plugins"},
      {"/tmp/x/", "/home/u", "/tmp/x/Vellmoor Plugins"},
      {"rel/x", "/home/u", "/home/u/.local/share/Vellmoor Plugins"},
      {"", "/home/u", "/home/u/.local/share/Vellmoor Plugins"},
      {nullptr, "/home/u", "/home/u/.local/share/Vellmoor Plugins"},
      {nullptr, "relative-home", "relative-home/.local/share/Vellmoor Plugins"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    if (c.xdg) env.set("XDG_DATA_HOME", c.xdg);
    else env.unset("XDG_DATA_HOME");
    env.set("HOME", c.home);
    EXPECT_EQ(data_dir_or_error(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(DataDir, IsWorkedOutAfreshOnEveryCall) {
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", "/a");
  EXPECT_EQ(data_dir_or_error(), "/a/Vellmoor Plugins");
  env.set("XDG_DATA_HOME", "/b");
  EXPECT_EQ(data_dir_or_error(), "/b/Vellmoor Plugins");
}

TEST(DataDir, FallsBackToTheUserDatabaseWhenHomeIsUnsetOrEmpty) {
  passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "no user database entry";
  std::string expected = std::string(entry->pw_dir) + "/.local/share/Vellmoor Plugins";
  for (bool empty : {false, true}) {
    test::ScopedEnv env;
    env.unset("XDG_DATA_HOME");
    if (empty) env.set("HOME", "");
    else env.unset("HOME");
    EXPECT_EQ(data_dir_or_error(), expected);
  }
}

TEST(DataDir, FailsWithoutAnyHomeDirectory) {
  if (!test::can_run_without_home()) GTEST_SKIP() << "needs root to take a user id without a database entry";
  EXPECT_EQ(test::run_without_home([] {
              auto dir = platform::app_data_dir();
              if (dir) return 1;
              return dir.error().to_string() == "Could not determine the local data directory" ? 0 : 2;
            }),
            0);
}

using test::mode_of;
using test::names_in;

// Every file the program writes in the data folder, in name order, with
// the lock file of each.
const std::vector<std::string> DATA_FILES = {
    ".activity-log.json.lock", ".catalog-cache.json.lock", ".install-state.json.lock", ".settings.json.lock",
    "activity-log.json",       "catalog-cache.json",       "install-state.json",       "settings.json",
};

// Writes each of them once, as the program does.
void write_every_data_file() {
  ASSERT_TRUE(settings::save(settings::Settings{}));
  ASSERT_TRUE(state::save(state::ManagedInstallState{}));
  activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "1.0.0", "done"});
  const fs::path cache = platform::app_data_dir().value() / platform::CATALOG_CACHE_FILE;
  ASSERT_TRUE(catalog::write_cache(cache, catalog::CatalogCacheFile{}));
}

// Under a umask that would leave them open, the folders made on the way to
// the data folder, the data folder and every file in it are the user's
// alone; the folder above, which the program did not make (and which no
// other account may write to), is left as it is.
TEST(DataFolder, WhatTheProgramMakesIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {0000, 0002, 0022, 0027}) {
    test::TempDir tmp;
    test::ScopedUmask umask(mask);
    ASSERT_TRUE(fs::create_directory(tmp / "home"));
    ASSERT_EQ(::chmod((tmp / "home").c_str(), 0751), 0);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    write_every_data_file();
    const fs::path data = tmp / "home/.local/share/Vellmoor Plugins";
    for (const fs::path& folder : {tmp / "home/.local", tmp / "home/.local/share", data})
      EXPECT_EQ(mode_of(folder), 0700u) << folder << " under umask 0" << std::oct << mask;
    EXPECT_EQ(mode_of(tmp / "home"), 0751u) << "not the program's";
    ASSERT_EQ(names_in(data), DATA_FILES);
    for (const std::string& name : DATA_FILES)
      EXPECT_EQ(mode_of(data / name), 0600u) << name << " under umask 0" << std::oct << mask;
  }
}

// A data folder an older version made under a loose umask is made private
// the first time it is used, a read included, also when it is only open to
// reading; one that is the user's alone is left as it is, and so is the
// folder above it.
TEST(DataFolder, AnOlderOneOpenToOthersIsMadePrivateBeforeUse) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {0775, 0700}, {0777, 0700}, {0770, 0700}, {0730, 0700}, {0703, 0700},
      {0755, 0700}, {0750, 0700}, {0711, 0700}, {0705, 0700}, {0740, 0700}, {0700, 0700},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    const fs::path share = tmp / "share", data = share / "Vellmoor Plugins";
    ASSERT_TRUE(test::write_file(data / "settings.json", R"({"theme": "dark"})"));
    ASSERT_EQ(::chmod(share.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.before), 0);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", share.string());
    auto loaded = settings::load();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->theme, settings::Theme::Dark);
    EXPECT_EQ(mode_of(data), c.after) << "from 0" << std::oct << c.before;
    EXPECT_EQ(mode_of(share), 0755u);
  }
}

// Files an older version left open to others (and lock files made by any
// writer) are replaced by, or turned into, files of the user's alone on the
// next write.
TEST(DataFolder, OlderFilesOpenToOthersArePrivateAfterTheNextWrite) {
  test::TempDir tmp;
  test::ScopedUmask umask(0002);
  const fs::path data = tmp / "Vellmoor Plugins";
  for (const std::string& name : DATA_FILES) {
    ASSERT_TRUE(test::write_file(data / name, name.starts_with(".") ? "" : "{}"));
    ASSERT_EQ(::chmod((data / name).c_str(), name.starts_with(".") ? 0666 : 0664), 0);
  }
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", tmp.path().string());
  write_every_data_file();
  ASSERT_EQ(names_in(data), DATA_FILES);
  for (const std::string& name : DATA_FILES) EXPECT_EQ(mode_of(data / name), 0600u) << name;
}

// A data folder other accounts can write to that the user cannot make
// private (another account's) is not used: reads and writes fail, and the
// settings another account may have put there are not taken.
TEST(DataFolder, OneOthersCanWriteToThatCannotBeMadePrivateIsNotUsed) {
  if (!test::can_run_without_home()) GTEST_SKIP() << "needs root to make a folder of another account";
  test::TempDir tmp;
  const fs::path data = tmp / "Vellmoor Plugins";
  ASSERT_TRUE(test::write_file(data / "settings.json", R"({"catalogUrl": "http://127.0.0.1:9/", "developerMode": true})"));
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((data / "settings.json").c_str(), 0666), 0);
  const fs::path errors = tmp / "errors";
  const int code = test::run_without_home(
      [&] {
        ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
        auto loaded = settings::load();
        auto saved = settings::save(settings::Settings{});
        if (loaded || saved) return 1;
        ::fprintf(stderr, "%s\n%s\n", loaded.error().to_string().c_str(), saved.error().to_string().c_str());
        return 0;
      },
      errors);
  ASSERT_EQ(code, 0);
  const std::string refusal =
      "The data folder " + data.string() + " is open to other accounts and could not be made private: " +
      "Operation not permitted\n";
  EXPECT_EQ(test::read_file(errors), refusal + refusal);
  EXPECT_EQ(mode_of(data), 0777u);
  EXPECT_EQ(test::read_file(data / "settings.json"), R"({"catalogUrl": "http://127.0.0.1:9/", "developerMode": true})");
}

}  // namespace
