// Changes the environment: runs in its own test executable.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/homeless.hpp"
#include "support/scoped_env.hpp"

namespace {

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

}  // namespace
