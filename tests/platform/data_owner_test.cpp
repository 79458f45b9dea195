// The data folder and the stores in it are the user's own: what another
// account owns, or set up while the folder or a file was open to it, is
// never read as the user's data, changes nothing of the user's, and never
// makes the user wait. Changes the environment and the umask: runs in the
// data folder's own test executable.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <vector>

#include "activity/activity.hpp"
#include "catalog/cache.hpp"
#include "platform/own_dir.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::names_in;

// The account that plays the other one where the tests run as root.
constexpr uid_t kStranger = 65534;

bool can_give_files_away() { return ::geteuid() == 0; }

// How the program names the owner `uid`: the account's name from the account
// database where it has one, and the id.
std::string account_text(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? "\"" + std::string(entry->pw_name) + "\" (uid " + std::to_string(uid) + ")"
               : "uid " + std::to_string(uid);
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0) << path; }

// Runs `body` in a child process as account `uid` (and its group), and
// answers its exit code: -1 when it did not exit normally, 3 when it could
// not become that account.
int run_as(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A data folder another account owns, or a link of his in its place, is not
// used: every store operation fails with a message that names the folder and
// its owner, and nothing is changed through it.
struct ForeignFolder {
  const char* what;
  // Builds the case under `tmp` (the user's own, 0700) and answers the
  // XDG data folder and the folder the data folder's name leads to.
  std::function<std::pair<fs::path, fs::path>(const fs::path& tmp)> make;
  // The refusal after "The data folder <path> ".
  std::function<std::string(const fs::path& data, const fs::path& reached)> refusal;
};

TEST(DataFolder, AnotherAccountsFolderOrLinkIsNotUsed) {
  if (!can_give_files_away()) GTEST_SKIP() << "giving a folder to another account needs root";
  test::ScopedUmask umask(0002);
  const std::string owner = account_text(kStranger);
  auto folder = [](const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  auto belongs = [owner](const fs::path&, const fs::path&) { return "belongs to another account, " + owner; };
  auto their_link = [owner](const fs::path&, const fs::path&) {
    return "is a symbolic link of another account, " + owner;
  };
  const ForeignFolder cases[] = {
      {"their folder in the user's shared folder",
       [&](const fs::path& tmp) {
         const fs::path share = folder(tmp / "share", 0775);
         give_away(folder(share / "Vellmoor Plugins", 0755));
         return std::pair{share, share / "Vellmoor Plugins"};
       },
       belongs},
      {"their folder in a sticky folder every account shares",
       [&](const fs::path& tmp) {
         const fs::path shared = folder(tmp / "shared", 01777);
         give_away(folder(shared / "Vellmoor Plugins", 0755));
         return std::pair{shared, shared / "Vellmoor Plugins"};
       },
       belongs},
      {"their link to a folder of theirs",
       [&](const fs::path& tmp) {
         const fs::path share = folder(tmp / "share", 0775);
         give_away(folder(tmp / "theirs", 0755));
         fs::create_symlink(tmp / "theirs", share / "Vellmoor Plugins");
         give_away(share / "Vellmoor Plugins");
         return std::pair{share, tmp / "theirs"};
       },
       their_link},
      {"their link to the user's group project folder",
       [&](const fs::path& tmp) {
         const fs::path share = folder(tmp / "share", 0775);
         const fs::path project = folder(tmp / "project", 02775);
         EXPECT_TRUE(test::write_file(project / "notes.txt", "the user's"));
         fs::create_symlink(project, share / "Vellmoor Plugins");
         give_away(share / "Vellmoor Plugins");
         return std::pair{share, project};
       },
       their_link},
      {"their link to the folder above",
       [&](const fs::path& tmp) {
         const fs::path share = folder(tmp / "local/share", 0775);
         ::chmod((tmp / "local").c_str(), 0775);
         fs::create_symlink("..", share / "Vellmoor Plugins");
         give_away(share / "Vellmoor Plugins");
         return std::pair{share, tmp / "local"};
       },
       their_link},
      {"the user's own link to their folder",
       [&](const fs::path& tmp) {
         const fs::path share = folder(tmp / "share", 0775);
         give_away(folder(tmp / "theirs", 0755));
         fs::create_symlink(tmp / "theirs", share / "Vellmoor Plugins");
         return std::pair{share, tmp / "theirs"};
       },
       [owner](const fs::path&, const fs::path& reached) {
         return "leads to " + reached.string() + ", which belongs to another account, " + owner;
       }},
  };
  for (const ForeignFolder& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const auto [xdg, reached] = c.make(tmp.path());
    if (reached.filename() != "project") {
      EXPECT_TRUE(test::write_file(reached / "settings.json",
                                   R"({"catalogUrl": "http://127.0.0.1:9/theirs", "developerMode": true})"));
      give_away(reached / "settings.json");
    }
    const fs::path data = xdg / "Vellmoor Plugins";
    const std::string refusal = "The data folder " + data.string() + " " + c.refusal(data, reached);
    const auto modes_before = std::pair{mode_of(xdg), mode_of(reached)};
    const auto names_before = names_in(reached);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", xdg.string());

    auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error().to_string(); };
    EXPECT_EQ(error_of(platform::app_data_dir()), refusal);
    EXPECT_EQ(error_of(settings::load()), refusal);
    EXPECT_EQ(error_of(settings::save(settings::Settings{})), refusal);
    EXPECT_EQ(error_of(state::load()), refusal);
    EXPECT_EQ(error_of(state::save(state::ManagedInstallState{})), refusal);
    EXPECT_EQ(error_of(activity::recent()), refusal);
    activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});

    EXPECT_EQ((std::pair{mode_of(xdg), mode_of(reached)}), modes_before) << "nothing changed through it";
    EXPECT_EQ(names_in(reached), names_before);
  }
}

// A user who is not root cannot even open another account's folder of mode
// 0700 or 0711 for reading: it is refused all the same, naming its owner,
// and not taken for a missing one (defaults read, writes failing with a bare
// "Permission denied").
TEST(DataFolder, AnotherAccountsFolderTheUserCannotReadIsNotUsed) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  constexpr uid_t kUser = 4343;  // the user, who is not root
  struct Case {
    const char* what;
    mode_t mode;
    bool through_link;  // the user's own link at the name leads to the folder
  };
  const Case cases[] = {
      {"their folder, 0700", 0700, false},
      {"their folder, 0711", 0711, false},
      {"the user's own link to their folder, 0700", 0700, true},
  };
  const std::string owner = account_text(kStranger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path share = tmp / "share", data = share / "Vellmoor Plugins";
    const fs::path theirs = c.through_link ? tmp / "theirs" : data;
    fs::create_directories(share);
    ASSERT_EQ(::lchown(share.c_str(), kUser, kUser), 0);
    fs::create_directories(theirs);
    ASSERT_TRUE(test::write_file(theirs / "settings.json",
                                 R"({"catalogUrl": "http://127.0.0.1:9/theirs", "developerMode": true})"));
    give_away(theirs / "settings.json");
    give_away(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), c.mode), 0);
    if (c.through_link) {
      fs::create_symlink(theirs, data);
      ASSERT_EQ(::lchown(data.c_str(), kUser, kUser), 0);
    }
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", share.string());
    const fs::path answers = share / "answers";  // where the user may write

    EXPECT_EQ(run_as(kUser,
                     [&] {
                       std::string text;
                       auto note = [&](const auto& result) {
                         text += (result ? std::string("(no error)") : result.error().to_string()) + "\n";
                       };
                       note(platform::app_data_dir());
                       note(settings::load());
                       note(settings::save(settings::Settings{}));
                       note(state::load());
                       note(state::save(state::ManagedInstallState{}));
                       note(activity::recent());
                       return test::write_file(answers, text) ? 0 : 1;
                     }),
              0);
    const std::string refusal =
        "The data folder " + data.string() + " " +
        (c.through_link ? "leads to " + theirs.string() + ", which belongs to another account, " + owner
                        : "belongs to another account, " + owner) +
        "\n";
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += refusal;
    EXPECT_EQ(test::read_file(answers), expected);
    EXPECT_EQ(mode_of(theirs), c.mode) << "nothing changed through it";
    EXPECT_EQ(names_in(theirs), std::vector<std::string>{"settings.json"});
  }
}

// Makes the folder checks see the user as `user` while it lives.
class StandInUser {
 public:
  explicit StandInUser(uid_t user) : previous_(platform::test_hooks::replace_user(user)) {}
  ~StandInUser() { platform::test_hooks::replace_user(previous_); }
  StandInUser(const StandInUser&) = delete;
  StandInUser& operator=(const StandInUser&) = delete;

 private:
  std::optional<uid_t> previous_;
};

// Without root no file can be given to another account: the checks see the
// user as another id, so that the test's own folder and link stand for
// another account's.
TEST(DataFolder, AnotherAccountsFolderOrLinkIsNotUsedAsAStandInUserSeesIt) {
  if (can_give_files_away()) GTEST_SKIP() << "as root, the folders are given to another account above";
  const uid_t me = ::geteuid();
  const StandInUser stand_in(me + 1);
  const std::string owner = account_text(me);
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link of another account" : "a folder of another account");
    test::TempDir tmp;
    const fs::path share = tmp / "share", data = share / "Vellmoor Plugins", theirs = tmp / "theirs";
    fs::create_directories(share);
    fs::create_directories(as_link ? theirs : data);
    ASSERT_EQ(::chmod(share.c_str(), 0775), 0);
    ASSERT_EQ(::chmod((as_link ? theirs : data).c_str(), 0755), 0);
    if (as_link) fs::create_symlink(theirs, data);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", share.string());
    const std::string refusal = "The data folder " + data.string() +
                                (as_link ? " is a symbolic link of another account, "
                                         : " belongs to another account, ") +
                                owner;
    auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error().to_string(); };
    EXPECT_EQ(error_of(settings::load()), refusal);
    EXPECT_EQ(error_of(settings::save(settings::Settings{})), refusal);
    EXPECT_EQ(error_of(state::load()), refusal);
    EXPECT_EQ(error_of(activity::recent()), refusal);
    EXPECT_EQ(mode_of(as_link ? theirs : data), 0755u);
    EXPECT_EQ(names_in(as_link ? theirs : data), std::vector<std::string>{});
  }
}

const char* const kSource = "http://127.0.0.1:9/index.json";

// One store of the data folder: its file, a content in the user's name and
// one in the other account's, each with a mark that shows which was read,
// and what the program reads from the file (the mark, "(empty)" for a
// default record, or the error).
struct Store {
  const char* name;
  std::string mine;
  std::string theirs;
  std::function<std::string()> read;
};

template <class T, class Show>
std::string shown(const base::Result<T>& result, Show show) {
  return result ? show(*result) : "error: " + result.error().to_string();
}

std::vector<Store> stores() {
  auto settings_text = [](const char* mark, bool developer) {
    return std::string(R"({"catalogUrl": "http://127.0.0.1:9/)") + mark + R"(", "developerMode": )" +
           (developer ? "true" : "false") + "}";
  };
  auto state_text = [](const char* mark) {
    return std::string(R"({"installs": {")") + mark +
           R"(::/p": {"pluginId": "p", "bundlePath": "/p", "installedVersion": "1", "bundleIdentifier": "b", )"
           R"("installedAt": "t"}}})";
  };
  auto log_text = [](const char* mark) {
    return std::string(R"({"entries": [{"at": "t", "pluginId": "p", "action": "install", "outcome": "succeeded", )"
                       R"("summary": ")") +
           mark + R"("}]})";
  };
  auto cache_text = [](const char* mark) {
    return std::string(R"({"version": 1, "source": ")") + kSource + R"(", "cachedAt": ")" + mark +
           R"(", "plugins": []})";
  };
  return {
      {"settings.json", settings_text("mine", false), settings_text("theirs", true),
       [] {
         return shown(settings::load(), [](const settings::Settings& s) {
           return s.catalog_url ? s.catalog_url->substr(s.catalog_url->rfind('/') + 1) : "(empty)";
         });
       }},
      {"install-state.json", state_text("mine"), state_text("theirs"),
       [] {
         return shown(state::load(), [](const state::ManagedInstallState& s) {
           if (s.installs.empty()) return std::string("(empty)");
           const std::string& key = s.installs.begin()->first;
           return key.substr(0, key.find(':'));
         });
       }},
      {"activity-log.json", log_text("mine"), log_text("theirs"),
       [] {
         return shown(activity::recent(), [](const std::vector<models::ActivityEntry>& entries) {
           return entries.empty() ? "(empty)" : entries.front().summary;
         });
       }},
      {"catalog-cache.json", cache_text("mine"), cache_text("theirs"),
       [] {
         const fs::path cache = platform::app_data_dir().value() / platform::CATALOG_CACHE_FILE;
         return shown(catalog::read_cache(cache, kSource, settings::Channel::Stable),
                      [](const std::optional<catalog::CatalogCacheFile>& c) {
                        return c ? c->cached_at : std::string("(empty)");
                      });
       }},
  };
}

// The user's data folder as an older copy of the program left it under
// umask 002, the folders 775; `put` adds a file with its content and mode.
struct OlderDataFolder {
  test::TempDir tmp;
  fs::path share = tmp / "share";
  fs::path data = share / "Vellmoor Plugins";
  test::ScopedEnv env;

  OlderDataFolder() {
    fs::create_directories(data);
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the home folder, open to the other account
    EXPECT_EQ(::chmod(share.c_str(), 0775), 0);
    EXPECT_EQ(::chmod(data.c_str(), 0775), 0);
    env.set("XDG_DATA_HOME", share.string());
  }
  fs::path put(const char* name, const std::string& content, mode_t mode) {
    EXPECT_TRUE(test::write_file(data / name, content));
    EXPECT_EQ(::chmod((data / name).c_str(), mode), 0);
    return data / name;
  }
};

// Another account's way into one of the user's files while it was open to
// others: a second name for it in a folder of his, or a descriptor he keeps
// open for writing. Made before the program reads the file; `write` then
// changes the file through it.
struct WayIn {
  const char* what;
  mode_t mode;  // of the user's file meanwhile
  std::function<std::function<void(const std::string&)>(const fs::path& file, const fs::path& elsewhere)> make;
};

void overwrite(int fd, const std::string& content) {
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

const WayIn kWaysIn[] = {
    {"a hard link in another folder", 0664,
     [](const fs::path& file, const fs::path& elsewhere) -> std::function<void(const std::string&)> {
       const fs::path link = elsewhere / file.filename();
       EXPECT_EQ(::link(file.c_str(), link.c_str()), 0);
       return [link](const std::string& content) {
         const platform::UniqueFd fd(::open(link.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_GE(fd.get(), 0);
         overwrite(fd.get(), content);
       };
     }},
    {"a hard link while the file is 0600", 0600,
     [](const fs::path& file, const fs::path& elsewhere) -> std::function<void(const std::string&)> {
       const fs::path link = elsewhere / file.filename();
       EXPECT_EQ(::link(file.c_str(), link.c_str()), 0);
       return [link](const std::string& content) {
         const platform::UniqueFd fd(::open(link.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_GE(fd.get(), 0);
         overwrite(fd.get(), content);
       };
     }},
    {"a descriptor kept open for writing", 0666,
     [](const fs::path& file, const fs::path&) -> std::function<void(const std::string&)> {
       auto fd = std::make_shared<platform::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
       EXPECT_GE(fd->get(), 0);
       return [fd](const std::string& content) { overwrite(fd->get(), content); };
     }},
    {"no way in, but readable by everyone", 0644,
     [](const fs::path&, const fs::path&) -> std::function<void(const std::string&)> {
       return [](const std::string&) {};
     }},
};

// Each store's file that others could reach (its mode, a second link) is
// replaced by a copy of the user's alone, with the same bytes, before it is
// read; what another account set up meanwhile then changes nothing the user
// reads.
TEST(DataStores, FilesOthersCouldReachAreReplacedByPrivateCopiesBeforeTheyAreRead) {
  test::ScopedUmask umask(0002);
  for (const Store& store : stores())
    for (const WayIn& way : kWaysIn) {
      SCOPED_TRACE(std::string(store.name) + ", " + way.what);
      OlderDataFolder folder;
      const fs::path elsewhere = folder.tmp / "theirs";
      fs::create_directory(elsewhere);
      const fs::path file = folder.put(store.name, store.mine, way.mode);
      const auto write = way.make(file, elsewhere);

      EXPECT_EQ(store.read(), "mine");
      EXPECT_EQ(mode_of(folder.data), 0700u);
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(status_of(file).st_nlink, 1u);
      EXPECT_EQ(test::read_file(file), store.mine) << "the user's data is kept as it was";

      write(store.theirs);
      EXPECT_EQ(store.read(), "mine");
      EXPECT_EQ(test::read_file(file), store.mine);
    }
}

// Bytes that are no valid text are kept as they are: the file reads as
// unreadable, as before, and nothing of it is lost.
TEST(DataStores, APrivateCopyKeepsEveryByte) {
  test::ScopedUmask umask(0002);
  OlderDataFolder folder;
  const std::string bytes = "{\"theme\": \"dark\xFF\"}";
  const fs::path file = folder.put("settings.json", bytes, 0664);
  auto loaded = settings::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Failed to read settings from " + file.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test::read_file(file), bytes);
}

// A store file another account put in the folder while it was open, or a
// link of his in its place, is never read: it counts as a file that cannot
// be read, with a cause that names its owner and how to remove it, and each
// store answers as it does for such a file. Nothing carries the other
// account's settings into the user's own files.
TEST(DataStores, AnotherAccountsFileOrLinkIsNeverReadAsTheUsers) {
  if (!can_give_files_away()) GTEST_SKIP() << "giving a file to another account needs root";
  test::ScopedUmask umask(0002);
  const std::string owner = account_text(kStranger);
  for (const Store& store : stores())
    for (const bool as_link : {false, true}) {
      SCOPED_TRACE(std::string(store.name) + (as_link ? ", a link of another account" : ", a file of another account"));
      OlderDataFolder folder;
      const fs::path file = folder.data / store.name;
      const fs::path theirs = folder.tmp / "theirs" / store.name;
      if (as_link) {
        ASSERT_TRUE(test::write_file(theirs, store.theirs));
        give_away(theirs);
        fs::create_symlink(theirs, file);
      } else {
        ASSERT_TRUE(test::write_file(file, store.theirs));
      }
      ASSERT_EQ(::chmod(as_link ? theirs.c_str() : file.c_str(), 0666), 0);
      give_away(file);

      const std::string cause = std::string(as_link ? "The file is a symbolic link of another account, "
                                                    : "The file belongs to another account, ") +
                                owner + "; remove it with: rm -f '" + file.string() + "'";
      const std::string name = store.name;
      if (name == "settings.json") {
        const std::string error = "Failed to read settings from " + file.string() + ": " + cause;
        EXPECT_EQ(store.read(), "error: " + error);
        auto updated = settings::update([](settings::Settings& s) -> base::Status {
          s.theme = settings::Theme::Dark;
          return {};
        });
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().to_string(), error);
      } else if (name == "install-state.json") {
        const std::string error = "Failed to read install state from " + file.string() + ": " + cause;
        EXPECT_EQ(store.read(), "error: " + error);
        EXPECT_FALSE(state::update([](state::ManagedInstallState&) -> base::Status { return {}; }));
      } else if (name == "activity-log.json") {
        EXPECT_EQ(store.read(), "(empty)");
        activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});
        EXPECT_EQ(store.read(), "own");
        EXPECT_EQ(status_of(file).st_uid, ::geteuid()) << "replaced by the user's own log";
        EXPECT_EQ(mode_of(file), 0600u);
      } else {
        EXPECT_EQ(store.read(), "error: Failed to read the catalog cache from " + file.string() + ": " + cause);
      }
      if (name != "activity-log.json") {
        EXPECT_EQ(status_of(file).st_uid, kStranger) << "left for the user to remove";
        EXPECT_EQ(test::read_file(as_link ? theirs : file), store.theirs);
      }
    }
}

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
