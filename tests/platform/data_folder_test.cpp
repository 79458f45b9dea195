// The data folder is the user's own: another account's folder, or a link of
// his in its place, is never used, and nothing is changed through it.
// Changes the environment and the umask: runs in the data folder's own test
// executable.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity.hpp"
#include "platform/accounts.hpp"
#include "platform/own_dir.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "data_owner_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace data_owner_test {
namespace {

using test::mode_of;
using test::names_in;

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
  auto their_link = [owner](const fs::path& data, const fs::path&) {
    return "is a symbolic link of another account, " + owner + "; remove it: rm '" + data.string() + "'";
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
    ASSERT_EQ(::chmod(share.c_str(), 0755), 0);  // whatever the umask: no other account may write to it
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
    ASSERT_EQ(::chmod(share.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((as_link ? theirs : data).c_str(), 0755), 0);
    if (as_link) fs::create_symlink(theirs, data);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", share.string());
    const std::string refusal = "The data folder " + data.string() +
                                (as_link ? " is a symbolic link of another account, " + owner + "; remove it: rm '" +
                                               data.string() + "'"
                                         : " belongs to another account, " + owner);
    auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error().to_string(); };
    EXPECT_EQ(error_of(settings::load()), refusal);
    EXPECT_EQ(error_of(settings::save(settings::Settings{})), refusal);
    EXPECT_EQ(error_of(state::load()), refusal);
    EXPECT_EQ(error_of(activity::recent()), refusal);
    EXPECT_EQ(mode_of(as_link ? theirs : data), 0755u);
    EXPECT_EQ(names_in(as_link ? theirs : data), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace data_owner_test
