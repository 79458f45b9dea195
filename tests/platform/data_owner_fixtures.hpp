// What the data folder's tests build: the other account, the user's data
// folder as an older copy of the program left it, and a way to act as
// another account.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace data_owner_test {

namespace fs = std::filesystem;

// The account that plays the other one where the tests run as root.
inline constexpr uid_t kStranger = 65534;

inline bool can_give_files_away() { return ::geteuid() == 0; }

// How the program names the owner `uid`: the account's name from the account
// database where it has one, and the id.
inline std::string account_text(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? "\"" + std::string(entry->pw_name) + "\" (uid " + std::to_string(uid) + ")"
               : "uid " + std::to_string(uid);
}

inline struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0) << path; }

// Runs `body` in a child process as account `uid` with group `gid` as its
// only group, and answers its exit code: -1 when it did not exit normally, 3
// when it could not become that account.
inline int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same as account `uid` with the group of the same id.
inline int run_as(uid_t uid, const std::function<int()>& body) { return run_as(uid, uid, body); }

// The user's data folder as an older copy of the program left it under
// umask 002, the folders 775, in the user's home (HOME) at its usual place,
// ~/.local/share, which XDG_DATA_HOME names; `put` adds a file with its
// content and mode.
struct OlderDataFolder {
  test::TempDir tmp;
  fs::path share = tmp / ".local" / "share";
  fs::path data = share / "Vellmoor Plugins";
  test::ScopedEnv env;

  OlderDataFolder() {
    fs::create_directories(data);
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the home folder, open to the other account
    EXPECT_EQ(::chmod(share.parent_path().c_str(), 0775), 0);
    EXPECT_EQ(::chmod(share.c_str(), 0775), 0);
    EXPECT_EQ(::chmod(data.c_str(), 0775), 0);
    env.set("HOME", tmp.path().string());
    env.set("XDG_DATA_HOME", share.string());
  }
  fs::path put(const char* name, const std::string& content, mode_t mode) {
    EXPECT_TRUE(test::write_file(data / name, content));
    EXPECT_EQ(::chmod((data / name).c_str(), mode), 0);
    return data / name;
  }
};

}  // namespace data_owner_test
