// Changes the environment: runs in its own test executable.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a database entry";
  // A child process takes a user id that no database entry names.
  uid_t unused = 54321;
  while (::getpwuid(unused)) ++unused;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    if (::setresuid(unused, unused, unused) != 0) ::_exit(3);
    auto dir = platform::app_data_dir();
    if (dir) ::_exit(1);
    ::_exit(dir.error().to_string() == "Could not determine the local data directory" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
