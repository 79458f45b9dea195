// The folders on the way to the data folder are ones that no other account
// can change: else another account could rename the data folder away and
// put in its place a folder of the user's own that holds his settings. A
// folder of the user's own in the home that only its group or others may
// write to is made the user's alone; any other is refused, and nothing is
// read or written through it. Changes the environment and the umask: runs
// in the data folder's own test executable.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "data_owner_fixtures.hpp"
#include "platform/own_dir.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace data_owner_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::mode_of;

// The user of these tests, who is not root, and whose primary group is
// "users" (gid 100), which the other account (kStranger) shares, as on a
// desktop without a group of each account's own. The user runs with umask
// 002, as such desktops do.
constexpr uid_t kUser = 4343;
constexpr gid_t kUsers = 100;

const char* const kMine = "http://127.0.0.1:9/mine";
const char* const kTheirs = "http://127.0.0.1:9/theirs";

std::string settings_text(const char* url) {
  return std::string(R"({"catalogUrl": ")") + url + R"(", "developerMode": true})";
}

// What one run of the user's program gave: its exit code, and what it wrote
// to standard output and standard error.
struct UserRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string text_of(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Runs `body` as the user (kUser with the group "users", umask 002) in a
// child process with this process's environment, catching its standard
// output and standard error.
UserRun as_user(const std::function<int()>& body) {
  const platform::UniqueFd out(::memfd_create("out", MFD_CLOEXEC)), err(::memfd_create("err", MFD_CLOEXEC));
  UserRun run;
  run.code = run_as(kUser, kUsers, [&] {
    ::umask(0002);
    if (::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) return 4;
    return body();
  });
  run.out = text_of(out.get());
  run.err = text_of(err.get());
  return run;
}

// Writes `text` to standard output, whole.
int say(const std::string& text) { return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5; }

// The catalog address that settings::load gives, or the error.
int say_loaded_url() {
  auto loaded = settings::load();
  if (!loaded) return say("error: " + loaded.error().to_string());
  return say(loaded->catalog_url.value_or("(none)"));
}

// The user's home folder under a temporary folder that every account may
// pass through, with HOME naming it and no XDG_DATA_HOME.
struct UsersHome {
  test::TempDir tmp;
  fs::path home = tmp / "home";
  test::ScopedEnv env;

  explicit UsersHome(mode_t mode) {
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    folder(home, mode);
    env.set("HOME", home.string());
    env.unset("XDG_DATA_HOME");
  }
  // A folder of the user's with its group "users" and `mode`, and the
  // folders on the way to it below `tmp` that are missing, alike.
  fs::path folder(const fs::path& path, mode_t mode, uid_t owner = kUser) const {
    if (!fs::exists(path.parent_path())) folder(path.parent_path(), mode, owner);
    fs::create_directory(path);
    EXPECT_EQ(::lchown(path.c_str(), owner, kUsers), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  fs::path file(const fs::path& path, const std::string& content, mode_t mode) const {
    EXPECT_TRUE(test::write_file(path, content));
    EXPECT_EQ(::lchown(path.c_str(), kUser, kUsers), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
};

// The line the program writes when it takes write access away from a
// folder on the way to the data folder `data`.
std::string mended_line(const fs::path& folder, const fs::path& data) {
  return "The folder \"" + folder.string() + "\" on the way to the data folder " + data.string() +
         " was writable by other accounts; their write access is removed (chmod go-w)\n";
}

// After the user's program has run once, the other account, who shares the
// user's group, cannot swap the data folder for a folder of the user's own
// (one the user made with another program, under umask 002) holding his
// settings: the folders on the way that he could rename entries in are
// made the user's alone, once, saying so.
TEST(FoldersOnTheWay, AnotherAccountCannotSwapAFolderOfTheUsersInForTheDataFolder) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  UsersHome h(0755);
  const fs::path local = h.folder(h.home / ".local", 0775);
  const fs::path share = h.folder(local / "share", 0775);
  const fs::path apps = h.folder(share / "applications", 0775);
  h.file(apps / "menu.desktop", "[Desktop Entry]\n", 0664);
  const fs::path data = share / "Vellmoor Plugins";

  const UserRun first = as_user([] {
    settings::Settings mine;
    mine.catalog_url = kMine;
    mine.developer_mode = true;
    return settings::save(mine) ? 0 : 1;
  });
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, mended_line(local, data) + mended_line(share, data)) << "said once for each";
  EXPECT_EQ(mode_of(local), 0755u);
  EXPECT_EQ(mode_of(share), 0755u);
  EXPECT_EQ(mode_of(data), 0700u);

  // He moves the data folder aside, names a file of the user's in another
  // folder of the user's "settings.json", writes his settings into it
  // (its group may write) and gives that folder the data folder's name. The
  // answer is how many of these steps he could take.
  const int steps = run_as(kStranger, kUsers, [&] {
    if (::rename(data.c_str(), (share / "moved").c_str()) != 0) return 0;
    if (::rename((apps / "menu.desktop").c_str(), (apps / "settings.json").c_str()) != 0) return 1;
    if (!test::write_file(apps / "settings.json", settings_text(kTheirs))) return 2;
    if (::rename(apps.c_str(), data.c_str()) != 0) return 3;
    return 4;
  });
  EXPECT_EQ(steps, 0);

  const UserRun second = as_user(say_loaded_url);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, kMine);
  EXPECT_EQ(second.err, "") << "nothing left to mend";
}

// What lies below `root`, links not followed: each path with its mode.
std::map<fs::path, mode_t> modes_below(const fs::path& root) {
  std::map<fs::path, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) modes[entry.path()] = mode_of(entry.path());
  return modes;
}

// The other account, who shares the user's group, planted a symbolic link of
// his at ~/.local/share while ~/.local was open to the group (another
// program made it 775 under umask 002), leading to a folder the user shares
// with the group on purpose. The link is refused, naming it, its owner and
// the command that removes it, though its folder is the user's alone once
// ~/.local is mended; nothing is changed or made where it leads.
TEST(FoldersOnTheWay, ALinkAnotherAccountPlantedAtLocalShareIsNotFollowed) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  UsersHome h(0755);
  const fs::path local = h.folder(h.home / ".local", 0775);
  const fs::path share = h.folder(local / "share", 0775);
  h.folder(share / "applications", 0775);
  const fs::path project = h.folder(h.home / "project", 02775);
  const fs::path data = share / "Vellmoor Plugins";
  const fs::path web = share / "com.vellmoor.pluginmanager";

  const int steps = run_as(kStranger, kUsers, [&] {
    if (::rename(share.c_str(), (local / ".share-m").c_str()) != 0) return 0;
    if (::symlink(project.c_str(), share.c_str()) != 0) return 1;
    return 2;
  });
  ASSERT_EQ(steps, 2) << "the other account could not plant his link";
  const std::map<fs::path, mode_t> before = modes_below(h.home);

  const UserRun run = as_user([&] {
    std::string answers;
    auto note = [&](const auto& result) {
      answers += (result ? std::string("(no error)") : result.error().to_string()) + "\n";
    };
    note(settings::save(settings::Settings{}));
    note(platform::app_data_dir());
    note(platform::create_own_dir(web, "The web view's data folder"));
    return say(answers);
  });
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string refused = " is not used: the symbolic link \"" + share.string() +
                              "\" on the way to it is owned by the account \"nobody\" (" +
                              std::to_string(kStranger) + "); remove it: rm '" + share.string() + "'\n";
  EXPECT_EQ(run.out, "The data folder " + data.string() + refused + "The data folder " + data.string() + refused +
                         "The web view's data folder " + web.string() + refused);
  EXPECT_EQ(run.err, mended_line(local, data)) << "~/.local, of the default way, is mended";
  std::map<fs::path, mode_t> expected = before;
  expected[local] = 0755;
  EXPECT_EQ(modes_below(h.home), expected) << "nothing else changed, nothing made";
  EXPECT_EQ(mode_of(project), 02775u);
  EXPECT_EQ(test::names_in(project), std::vector<std::string>{});
}

// A folder on the way to the data folder that another account could change:
// ~/.local and ~/.local/share, reached as themselves (the folders another
// program makes under umask 002), are made the user's alone; any other is
// refused as one of another account's is, naming that folder, why, and the
// command that mends it, so that the user decides: the home, a folder
// outside it, one that XDG_DATA_HOME names in the home, one that a link of
// the user's leads to. A link of another account is refused wherever it
// sits. Nothing is read, written or changed through a refused way, and a
// sticky folder every account shares (/tmp) is fine.
TEST(FoldersOnTheWay, OnlyLocalAndLocalShareAreMendedAndAnyOtherFolderIsRefused) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  struct Case {
    const char* what;
    mode_t home_mode;
    // Builds the case under the home (`h`) and answers XDG_DATA_HOME, or
    // none for the home's own .local/share (made 0755 where the case makes
    // none).
    std::function<std::optional<fs::path>(UsersHome& h)> make;
    // The folder or link the refusal names, and what it says of it and the
    // command, or none when the data folder is used; `mended`: the folders
    // made the user's alone on the way.
    std::function<fs::path(const UsersHome& h)> offender;
    std::string refusal;
    std::function<std::vector<fs::path>(const UsersHome& h)> mended;
  };
  const std::string owner = "\"nobody\" (" + std::to_string(kStranger) + ")";
  const std::string chmod = "is writable by its group or by others; remove write access for group and others: "
                            "chmod go-w '{}'";
  auto none = [](const UsersHome&) { return fs::path(); };
  auto nothing = [](const UsersHome&) { return std::vector<fs::path>{}; };
  auto default_way = [](UsersHome&) { return std::optional<fs::path>(); };
  const Case cases[] = {
      {"a home its group may write to", 0775, default_way, [](const UsersHome& h) { return h.home; }, chmod, nothing},
      {"a home others may write to", 0757, default_way, [](const UsersHome& h) { return h.home; }, chmod, nothing},
      {"a folder of the user's outside the home that its group may write to", 0755,
       [](UsersHome& h) { return std::optional(h.folder(h.tmp / "data", 0775)); },
       [](const UsersHome& h) { return h.tmp / "data"; }, chmod, nothing},
      {"a group project folder in the home that holds XDG_DATA_HOME", 0755,
       [](UsersHome& h) {
         h.folder(h.home / "project", 02775);
         return std::optional(h.folder(h.home / "project" / "data", 0755));
       },
       [](const UsersHome& h) { return h.home / "project"; }, chmod, nothing},
      {"a link of the user's at ~/.local/share to a group project folder", 0755,
       [](UsersHome& h) {
         h.folder(h.home / ".local", 0755);
         fs::create_symlink(h.folder(h.home / "project", 02775), h.home / ".local" / "share");
         EXPECT_EQ(::lchown((h.home / ".local" / "share").c_str(), kUser, kUsers), 0);
         return std::optional<fs::path>();
       },
       [](const UsersHome& h) { return h.home / "project"; }, chmod, nothing},
      {"a folder of another account above the data home", 0755,
       [](UsersHome& h) {
         h.folder(h.tmp / "theirs", 0755, kStranger);
         return std::optional(h.folder(h.tmp / "theirs" / "data", 0755));
       },
       [](const UsersHome& h) { return h.tmp / "theirs"; },
       "is owned by the account " + owner + "; give it to root: sudo chown root:root '{}'", nothing},
      {"a link of another account in a sticky shared folder", 0755,
       [](UsersHome& h) {
         const fs::path shared = h.folder(h.tmp / "shared", 01777, 0);
         const fs::path target = h.folder(h.tmp / "target", 0755);
         fs::create_symlink(target, shared / "data");
         EXPECT_EQ(::lchown((shared / "data").c_str(), kStranger, kUsers), 0);
         return std::optional(shared / "data");
       },
       [](const UsersHome& h) { return h.tmp / "shared" / "data"; },
       "is owned by the account " + owner + "; remove it: sudo rm '{}'", nothing},
      {"a link of another account in a folder of the user's that no one else may write to any more", 0755,
       [](UsersHome& h) {
         const fs::path mine = h.folder(h.home / "mine", 0755);
         fs::create_symlink(h.folder(h.home / "target", 0755), mine / "data");
         EXPECT_EQ(::lchown((mine / "data").c_str(), kStranger, kUsers), 0);
         return std::optional(mine / "data");
       },
       [](const UsersHome& h) { return h.home / "mine" / "data"; },
       "is owned by the account " + owner + "; remove it: rm '{}'", nothing},
      {"a sticky shared data home", 0755,
       [](UsersHome& h) { return std::optional(h.folder(h.tmp / "shared", 01777, 0)); }, none, "", nothing},
      {"~/.local and ~/.local/share that their group may write to", 0755,
       [](UsersHome& h) {
         h.folder(h.home / ".local" / "share", 0775);
         return std::optional<fs::path>();
       },
       none, "",
       [](const UsersHome& h) {
         return std::vector<fs::path>{h.home / ".local", h.home / ".local" / "share"};
       }},
      {"~/.local that its group may write to, named by XDG_DATA_HOME", 0755,
       [](UsersHome& h) {
         h.folder(h.home / ".local", 0775);
         return std::optional(h.folder(h.home / ".local" / "share", 0755));
       },
       none, "", [](const UsersHome& h) { return std::vector<fs::path>{h.home / ".local"}; }},
      {"~/.local that its group may write to, in a home reached through a link of root's", 0755,
       [](UsersHome& h) {
         fs::create_symlink(h.tmp.path(), h.tmp / "homes");
         h.env.set("HOME", (h.tmp / "homes" / "home").string());
         h.folder(h.home / ".local", 0775);
         return std::optional<fs::path>();
       },
       none, "", [](const UsersHome& h) { return std::vector<fs::path>{h.home / ".local"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsersHome h(c.home_mode);
    std::optional<fs::path> made = c.make(h);
    fs::path xdg;
    if (made) {
      xdg = *made;
      h.env.set("XDG_DATA_HOME", xdg.string());
    } else {
      xdg = fs::path(std::getenv("HOME")) / ".local" / "share";
      if (!fs::exists(xdg)) h.folder(h.home / ".local" / "share", 0755);
    }
    // The data folder as an older copy of the program left it, with the
    // user's settings.
    const fs::path data = h.folder(xdg / "Vellmoor Plugins", 0775);
    const fs::path file = h.file(data / "settings.json", settings_text(kMine), 0664);
    const fs::path offender = c.offender(h);
    const std::map<fs::path, mode_t> before = modes_below(h.tmp.path());

    const UserRun run = as_user([] {
      std::string answers;
      auto note = [&](const auto& result) {
        answers += (result ? std::string("(no error)") : "error: " + result.error().to_string()) + "\n";
      };
      note(platform::app_data_dir());
      auto loaded = settings::load();
      answers += (loaded ? loaded->catalog_url.value_or("(none)") : "error: " + loaded.error().to_string()) + "\n";
      note(settings::save(settings::Settings{}));
      note(state::load());
      note(activity::recent());
      activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});
      return say(answers);
    });
    ASSERT_EQ(run.code, 0) << run.err;
    if (offender.empty()) {
      EXPECT_EQ(run.out, std::string("(no error)\n") + kMine + "\n(no error)\n(no error)\n(no error)\n");
      std::string lines;
      for (const fs::path& folder : c.mended(h)) {
        lines += mended_line(folder, data);
        EXPECT_EQ(mode_of(folder), 0755u) << folder;
      }
      EXPECT_EQ(run.err, lines);
      EXPECT_EQ(mode_of(data), 0700u);
      continue;
    }
    std::string refusal = c.refusal;
    refusal.replace(refusal.find("{}"), 2, offender.string());
    const std::string error = "error: The data folder " + data.string() + " is not used: the " +
                              (fs::is_symlink(offender) ? "symbolic link \"" : "folder \"") + offender.string() +
                              "\" on the way to it " + refusal;
    EXPECT_EQ(run.out, error + "\n" + error + "\n" + error + "\n" + error + "\n" + error + "\n");
    EXPECT_THAT(run.err, HasSubstr("activity log: " + error.substr(7)));
    EXPECT_EQ(modes_below(h.tmp.path()), before) << "nothing changed or made through it";
    EXPECT_EQ(test::read_file(file), settings_text(kMine));
  }
}

// The check a script asks before it starts the program (changing nothing)
// gives the refusal the program would give, and takes a folder the program
// would mend, or make private, for done: nothing is changed, made or said.
TEST(FoldersOnTheWay, TheCheckBeforeARunChangesNothingAndRefusesAsTheProgramWould) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as two other accounts needs root";
  struct Case {
    const char* what;
    // Builds the case under the home and answers XDG_DATA_HOME, or none for
    // the default way.
    std::function<std::optional<fs::path>(UsersHome& h)> make;
    bool refused;
  };
  const Case cases[] = {
      {"~/.local and ~/.local/share that their group may write to, and the data folder open to it",
       [](UsersHome& h) {
         h.folder(h.home / ".local" / "share" / "Vellmoor Plugins", 0775);
         return std::optional<fs::path>();
       },
       false},
      {"a group project folder that holds XDG_DATA_HOME",
       [](UsersHome& h) { return std::optional(h.folder(h.home / "project" / "data", 02775)); }, true},
      {"a link of another account at ~/.local/share",
       [](UsersHome& h) {
         h.folder(h.home / ".local", 0775);
         fs::create_symlink(h.folder(h.home / "project", 02775), h.home / ".local" / "share");
         EXPECT_EQ(::lchown((h.home / ".local" / "share").c_str(), kStranger, kUsers), 0);
         return std::optional<fs::path>();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsersHome h(0755);
    if (std::optional<fs::path> xdg = c.make(h)) h.env.set("XDG_DATA_HOME", xdg->string());
    const std::map<fs::path, mode_t> before = modes_below(h.tmp.path());
    const UserRun checked = as_user([] {
      auto found = platform::check_app_data_dir();
      return say(found ? "(no error)" : found.error().to_string());
    });
    ASSERT_EQ(checked.code, 0) << checked.err;
    EXPECT_EQ(checked.err, "") << "nothing said";
    EXPECT_EQ(modes_below(h.tmp.path()), before) << "nothing changed or made";
    const UserRun used = as_user([] {
      auto found = platform::app_data_dir();
      return say(found ? "(no error)" : found.error().to_string());
    });
    ASSERT_EQ(used.code, 0) << used.err;
    EXPECT_EQ(checked.out, used.out) << "the program's own answer";
    EXPECT_EQ(checked.out != "(no error)", c.refused) << checked.out;
  }
}

// Each folder of the program's own is checked the same way before it is
// made: the web view's, beside the data folder, too.
TEST(FoldersOnTheWay, TheWebViewsFolderIsCheckedBeforeItIsMade) {
  if (!can_give_files_away()) GTEST_SKIP() << "acting as another account needs root";
  for (const bool in_home : {true, false}) {
    SCOPED_TRACE(in_home ? "its group may write to the folder above, ~/.local/share"
                         : "its group may write to the folder above, outside the home");
    UsersHome h(0755);
    if (in_home) h.folder(h.home / ".local", 0755);
    const fs::path share = h.folder((in_home ? h.home / ".local" : h.tmp.path()) / "share", 0775);
    const fs::path web = share / "com.vellmoor.pluginmanager";
    const UserRun run = as_user([&] {
      auto made = platform::create_own_dir(web, "The web view's data folder");
      return say(made ? "(no error)" : made.error().to_string());
    });
    ASSERT_EQ(run.code, 0) << run.err;
    if (in_home) {
      EXPECT_EQ(run.out, "(no error)");
      EXPECT_EQ(run.err, "The folder \"" + share.string() + "\" on the way to the web view's data folder " +
                             web.string() +
                             " was writable by other accounts; their write access is removed (chmod go-w)\n");
      EXPECT_EQ(mode_of(share), 0755u);
      EXPECT_EQ(mode_of(web), 0700u);
    } else {
      EXPECT_EQ(run.out, "The web view's data folder " + web.string() + " is not used: the folder \"" +
                             share.string() +
                             "\" on the way to it is writable by its group or by others; remove write access for "
                             "group and others: chmod go-w '" +
                             share.string() + "'");
      EXPECT_EQ(mode_of(share), 0775u);
      EXPECT_FALSE(fs::exists(web)) << "nothing made through it";
    }
  }
}

}  // namespace
}  // namespace data_owner_test
