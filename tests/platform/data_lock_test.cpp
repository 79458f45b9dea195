// The writers' locks of the stores in the data folder: another account's
// lock file, or a lock he holds, neither makes the user wait nor steers what
// the user creates. Changes the environment and the umask: runs in the data
// folder's own test executable.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/activity.hpp"
#include "catalog/cache.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "data_owner_fixtures.hpp"
#include "support/processes.hpp"
#include "support/scoped_umask.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace data_owner_test {
namespace {

using test::mode_of;

// A process of the other account that holds a lock (flock) on each of
// `files` until released, as he can on a lock file he made while the folder
// was open, or on the folder itself, which he opened while it was.
class TheirLock {
 public:
  explicit TheirLock(const std::vector<fs::path>& files) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
          ::setresuid(kStranger, kStranger, kStranger) != 0)
        ::_exit(1);
      for (const fs::path& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      char byte = 'h';
      if (::send(ends[1], &byte, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
      while (::recv(ends[1], &byte, 1, 0) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    channel_ = ends[0];
    char byte = 0;
    held_ = pid_ > 0 && ::recv(channel_, &byte, 1, 0) == 1;
  }
  ~TheirLock() { release(); }
  TheirLock(const TheirLock&) = delete;
  TheirLock& operator=(const TheirLock&) = delete;

  bool held() const { return held_; }
  // Lets the lock go and waits for the process to end. A byte, not the end
  // of the channel, says so: processes forked meanwhile share the channel.
  void release() {
    if (channel_ >= 0) {
      const char byte = 'g';
      (void)::send(channel_, &byte, 1, MSG_NOSIGNAL);
      ::close(channel_);
      channel_ = -1;
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
  bool held_ = false;
};

// Runs `call` on a thread of its own. When it has not returned within a
// limit far beyond what it needs, `unblock` is called so that it can end.
// Answers whether it returned within the limit.
bool returns_in_time(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread caller([&] {
    call();
    done.set_value();
  });
  const bool in_time = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!in_time) unblock();
  caller.join();
  return in_time;
}

// Another account's lock file beside a store (left from when the folder was
// open, 666, or a link of his in its place) neither makes the user wait
// while he holds a lock on it nor steers what the user creates: the user's
// writer puts a lock file of its own in its place. Nor does a lock he holds
// on the data folder itself, which he opened while it was open to him.
TEST(DataStores, AnotherAccountsLockFileNeitherStallsNorSteersTheUser) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as another account needs root";
  test::ScopedUmask umask(0002);
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"settings.json", [] { EXPECT_TRUE(settings::save(settings::Settings{})); }},
      {"install-state.json", [] { EXPECT_TRUE(state::save(state::ManagedInstallState{})); }},
      {"activity-log.json",
       [] {
         activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});
       }},
      {"catalog-cache.json",
       [] {
         EXPECT_TRUE(catalog::write_cache(platform::app_data_dir().value() / platform::CATALOG_CACHE_FILE,
                                          catalog::CatalogCacheFile{}));
       }},
  };
  for (const auto& [name, write] : writers)
    for (const bool as_link : {false, true})
      for (const bool folder_held : {false, true}) {
        SCOPED_TRACE(std::string(name) +
                     (as_link ? ", a link of another account" : ", a lock file of another account") +
                     (folder_held ? ", who holds a lock on the data folder" : ""));
        OlderDataFolder folder;
        const fs::path lock = folder.data / ("." + std::string(name) + ".lock");
        const fs::path target = folder.tmp / "theirs" / "planted";
        fs::create_directories(target.parent_path());
        std::vector<fs::path> held;
        if (as_link) {
          fs::create_symlink(target, lock);
          give_away(lock);
        } else {
          ASSERT_TRUE(test::write_file(lock, ""));
          ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
          give_away(lock);
          held.push_back(lock);
        }
        if (folder_held) held.push_back(folder.data);
        std::optional<TheirLock> their_lock;
        if (!held.empty()) {
          their_lock.emplace(held);
          ASSERT_TRUE(their_lock->held());
        }
        const ino_t theirs = status_of(lock).st_ino;

        EXPECT_TRUE(returns_in_time(write, [&] { their_lock.reset(); }))
            << "the writer waited for the other account's lock";
        EXPECT_TRUE(fs::exists(folder.data / name));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing created through the link";
        const struct stat now = status_of(lock);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        if (!as_link) {
          EXPECT_NE(now.st_ino, theirs);  // a link's number may be given again once it is gone
        }
        EXPECT_EQ(now.st_uid, ::geteuid());
        EXPECT_EQ(mode_of(lock), 0600u);
      }
}

// Another account's folder at a store's lock-file name (made while the data
// folder was open to him, with something of his in it) cannot be replaced
// as a lock file can: every write of that store fails, naming the folder's
// owner and the command that removes it, and writes nothing.
TEST(DataStores, AnotherAccountsFolderAtALockFilesNameIsNamedWithItsOwner) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as another account needs root";
  const std::string owner = account_text(kStranger);
  // What each writer reports: its error, or for the activity log the line
  // on standard error.
  const std::pair<const char*, std::function<std::string()>> writers[] = {
      {"settings.json",
       [] {
         auto saved = settings::save(settings::Settings{});
         return saved ? std::string("(no error)") : saved.error().to_string();
       }},
      {"install-state.json",
       [] {
         auto saved = state::save(state::ManagedInstallState{});
         return saved ? std::string("(no error)") : saved.error().to_string();
       }},
      {"activity-log.json",
       [] {
         test::StderrPipe caught;
         activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});
         std::string line = caught.finish();
         if (line.ends_with('\n')) line.pop_back();
         return line;
       }},
      {"catalog-cache.json",
       [] {
         auto written = catalog::write_cache(platform::app_data_dir().value() / platform::CATALOG_CACHE_FILE,
                                             catalog::CatalogCacheFile{});
         return written ? std::string("(no error)") : written.error().to_string();
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    OlderDataFolder folder;
    const fs::path file = folder.data / name;
    const fs::path lock = folder.data / ("." + std::string(name) + ".lock");
    ASSERT_TRUE(test::write_file(lock / "his", ""));
    give_away(lock / "his");
    give_away(lock);
    const std::string failed = std::string(name) == "settings.json"        ? "Failed to write settings to "
                               : std::string(name) == "install-state.json" ? "Failed to write install state to "
                               : std::string(name) == "activity-log.json"
                                   ? "activity log: Failed to write the activity log to "
                                   : "Failed to write the catalog cache to ";
    EXPECT_EQ(write(), failed + file.string() + ": The lock file is a folder of another account, " + owner +
                           "; remove it with: rm -r '" + lock.string() + "'");
    EXPECT_FALSE(fs::exists(file)) << "nothing written";
    EXPECT_EQ(status_of(lock).st_uid, kStranger);
  }
}

// For a user who is not root, only root can surely remove another account's
// folder with something in it: the command says so.
TEST(DataStores, AnotherAccountsFolderAtALockFilesNameIsRemovedWithSudoForAUserWhoIsNotRoot) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  constexpr uid_t kUser = 4343;  // the user, who is not root
  OlderDataFolder folder;
  ASSERT_EQ(::lchown(folder.share.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::lchown(folder.data.c_str(), kUser, kUser), 0);
  const fs::path lock = folder.data / ".settings.json.lock";
  ASSERT_TRUE(test::write_file(lock / "his", ""));
  give_away(lock / "his");
  give_away(lock);
  const fs::path errors = folder.share / "errors";  // where the user may write
  EXPECT_EQ(run_as(kUser,
                   [&] {
                     auto saved = settings::save(settings::Settings{});
                     test::write_file(errors, saved ? std::string("(no error)") : saved.error().to_string());
                     return 0;
                   }),
            0);
  EXPECT_EQ(test::read_file(errors), "Failed to write settings to " + (folder.data / "settings.json").string() +
                                         ": The lock file is a folder of another account, " +
                                         account_text(kStranger) + "; remove it with: sudo rm -r '" + lock.string() +
                                         "'");
}

// For a user who is not root, another account's lock file of mode 0600
// cannot even be opened: it is replaced all the same, and the write goes on.
TEST(DataStores, AnotherAccountsLockFileTheUserCannotOpenIsReplaced) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  constexpr uid_t kUser = 4343;  // the user, who is not root
  OlderDataFolder folder;
  ASSERT_EQ(::lchown(folder.share.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::lchown(folder.data.c_str(), kUser, kUser), 0);
  const fs::path lock = folder.data / ".settings.json.lock";
  ASSERT_TRUE(test::write_file(lock, ""));
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  give_away(lock);
  const fs::path errors = folder.share / "errors";  // where the user may write
  EXPECT_EQ(run_as(kUser,
                   [&] {
                     auto saved = settings::save(settings::Settings{});
                     if (saved) return 0;
                     test::write_file(errors, saved.error().to_string());
                     return 1;
                   }),
            0)
      << test::read_file(errors);
  EXPECT_EQ(status_of(lock).st_uid, kUser);
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(status_of(folder.data / "settings.json").st_uid, kUser);
}

// While another account holds his lock file, two of the user's own
// processes replace it and still take turns: no update is lost.
TEST(DataStores, TheUsersProcessesTakeTurnsWhileAnotherAccountsLockIsReplaced) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as another account needs root";
  OlderDataFolder folder;
  const fs::path lock = folder.data / ".install-state.json.lock";
  ASSERT_TRUE(test::write_file(lock, ""));
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  give_away(lock);
  TheirLock their_lock({lock});
  ASSERT_TRUE(their_lock.held());

  constexpr int each = 40;
  std::vector<int> codes;
  const bool in_time = returns_in_time(
      [&] {
        codes = test::run_in_processes(2, [](int process) {
          for (int i = 0; i < each; ++i)
            if (!state::update([&](state::ManagedInstallState& s) -> base::Status {
                  const std::string key = std::to_string(process) + "-" + std::to_string(i);
                  s.installs[key] = models::InstallRecord{key, "/p", "1", "b", "t"};
                  return {};
                }))
              return 1;
          return 0;
        });
      },
      [&] { their_lock.release(); });
  EXPECT_TRUE(in_time) << "the user's processes waited for the other account's lock";
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(state::load().value().installs.size(), 2u * each);
}

}  // namespace
}  // namespace data_owner_test
