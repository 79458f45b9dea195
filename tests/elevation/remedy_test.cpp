// The commands at the end of the folder check's refusals: run, they mend the
// folder; none where they would harm another account or name a path that
// cannot be shown exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "location_fixtures.hpp"

namespace elevation_test {
namespace {

// Every refusal of a folder another account could change ends with a
// command that mends it. Run through /bin/sh by this account, one command
// after the other, the advice ends with the folder accepted, whatever the
// path holds. No command changes a folder shared by design, or another
// account's home folder or what it holds, nor names a path that is not valid
// UTF-8: that refusal gives the reason and asks for another install folder.
// Cases that need root (to give folders away, or for a command a user runs
// with sudo) run only as root.
TEST_F(Lists, TheCommandOfEachRefusalMendsTheFolder) {
  constexpr uid_t kNobody = 65534;
  const bool lists = acl_supported(dir.path());
  const std::string user = "u:" + std::to_string(kOtherAccount);
  const std::string shared =
      "it would change a folder shared with other accounts by design (sticky and writable by them)";
  const std::string accepted;  // no refusal left
  const std::string home = "it would change the home folder of the account " + std::to_string(kOtherAccount) +
                           " or what it holds";
  struct Mend {
    const char* what;
    std::function<fs::path(const fs::path& base)> make;  // gives the install folder
    int commands;                                         // the refusals it takes
    bool needs_lists;
    bool needs_root;    // to give folders away, or to run the command
    std::string left;   // why the refusal after them gives no command, or empty: accepted
  };
  const Mend cases[] = {
      {"install folder writable by others", [](const fs::path& b) { return folder(b / "plugins", 0777); }, 1, false,
       false, accepted},
      {"folder above writable by a shared group",
       [](const fs::path& b) {
         grouped(b / "team", 0775, 100);
         return folder(b / "team" / "plugins", 0755);
       },
       1, false, true, accepted},
      {"install folder of another account", [&](const fs::path& b) { return folder(b / "plugins", 0755, kNobody); },
       1, false, true, accepted},
      {"folder above of another account, writable by others",
       [&](const fs::path& b) {
         folder(b / "theirs", 0777, kNobody);
         return folder(b / "theirs" / "plugins", 0755);
       },
       2, false, true, accepted},
      {"sticky folder above a folder not made yet",
       [](const fs::path& b) {
         folder(b / "tmp", 01777);
         return b / "tmp" / "new" / "plugins";
       },
       1, false, true, accepted},
      {"sticky install folder, like /tmp", [](const fs::path& b) { return folder(b / "tmp", 01777); }, 0, false,
       false, shared},
      {"sticky install folder of another account",
       [](const fs::path& b) { return folder(b / "tmp", 01777, kNobody); }, 0, false, true, shared},
      {"link of another account in a sticky folder",
       [&](const fs::path& b) {
         folder(b / "safe", 0755);
         folder(b / "tmp", 01777);
         return link(b / "tmp" / "plugins", (b / "safe").string(), kNobody);
       },
       2, false, true, accepted},  // removed, then made by the user
      {"link of another account in a folder of this account's",
       [&](const fs::path& b) {
         folder(b / "safe", 0755);
         link(b / "way", (b / "safe").string(), kNobody);
         return b / "way" / "plugins";
       },
       1, false, true, accepted},
      {"existing bundle of another account, writable by others",
       [&](const fs::path& b) {
         folder(b / "plugins" / "Foo.ofx.bundle" / "Contents", 0755, kNobody);
         folder(b / "plugins" / "Foo.ofx.bundle", 0777, kNobody);
         return b / "plugins";
       },
       2, false, true, accepted},
      {"account named in the access list",
       [&](const fs::path& b) { return listed(folder(b / "plugins", 0755), "-m " + user + ":rwx"); }, 1, true,
       false, accepted},
      {"default list naming an account",
       [&](const fs::path& b) { return listed(folder(b / "p", 0755), "-d -m " + user + ":rwx") / "new"; }, 1, true,
       false, accepted},
      {"default list handing write access to others",
       [&](const fs::path& b) { return listed(folder(b / "p", 0755), "-d -m o::rwx") / "new"; }, 1, true, false,
       accepted},
      {"another account's home folder on the way",
       [&](const fs::path& b) {
         accounts.home_folders = {{kOtherAccount, (b / "home").string()}};
         folder(b / "home", 0755, kOtherAccount);
         return folder(b / "home" / "plugins", 0755);
       },
       0, false, true, home},
      {"folder writable by others in another account's home folder, named through a link",
       [&](const fs::path& b) {
         link(b / "home-link", "home");
         accounts.home_folders = {{kOtherAccount, (b / "home-link" / "").string()}};
         folder(b / "home", 0755);
         return folder(b / "home" / "plugins", 0777);
       },
       0, false, false, home},
      {"sticky folder above a folder not made yet that would be another account's home",
       [&](const fs::path& b) {
         accounts.home_folders = {{kOtherAccount, (b / "tmp" / "new").string()}};
         folder(b / "tmp", 01777);
         return b / "tmp" / "new" / "plugins";
       },
       0, false, false, home},
      {"folder writable by others when the account database cannot be walked",
       [&](const fs::path& b) {
         accounts.homes_unreadable = true;
         return folder(b / "plugins", 0777);
       },
       0, false, false,
       "the account database could not be read to tell whether it would change another account's home folder"},
      {"homes of root, this account and an account without one",
       [&](const fs::path& b) {
         accounts.home_folders = {
             {0, (b / "mine").string()}, {geteuid(), (b / "mine").string()}, {kOtherAccount, (b / "mine").string()},
             {kNobody, "/"}, {kOtherAccount, ""}};
         folder(b / "mine", 0755);
         return folder(b / "mine" / "plugins", 0777);
       },
       1, false, false, accepted},
  };
  // A name with every character the shell treats specially in double quotes
  // or unquoted, and one that is not valid UTF-8.
  const std::string names[] = {"plain", "a\"b $HOME `id` it's\nback\\slash $(true) *", "not \xff UTF-8"};
  const std::string not_shown = "the path it would name is not valid UTF-8 and could not be shown exactly";
  for (const std::string& name : names) {
    const bool shown = name != names[2];
    for (const Mend& c : cases) {
      if ((c.needs_lists && !lists) || (c.needs_root && geteuid() != 0)) continue;
      SCOPED_TRACE(std::string(c.what) + " in a folder named " + name);
      accounts.home_folders.clear();
      accounts.homes_unreadable = false;
      const fs::path install = c.make(folder(base / (std::to_string(++run) + name), 0755));
      int commands = 0;
      std::optional<std::string> problem;
      while ((problem = elevation::location_access_problem(install.string(), "Foo.ofx.bundle", accounts)) &&
             !problem->ends_with(": use another install folder") && commands <= c.commands) {
        const std::size_t colon = problem->rfind(": ");
        ASSERT_NE(colon, std::string::npos) << *problem;
        const std::string command = problem->substr(colon + 2);
        ASSERT_THAT(command, ::testing::MatchesRegex("(chmod|chown|mkdir|setfacl|rm) .*")) << *problem;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ++commands;
      }
      EXPECT_EQ(commands, shown ? c.commands : 0);
      const std::string left = c.left.empty() && !shown ? not_shown : c.left;
      if (left.empty()) {
        EXPECT_EQ(problem, std::nullopt);
      } else {
        EXPECT_THAT(problem.value_or("accepted"),
                    EndsWith("; no command is given, as " + left + ": use another install folder"));
      }
    }
  }
}

// Only root and the owner can change a folder's mode and lists, and only
// root its owner: run by another account, the command says sudo where the
// folder is not its own. The accounts are named by name and id.
TEST_F(Lists, CommandsSaySudoWhereTheFolderIsNotTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "checking as another account needs root";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other account must reach the folders
  const bool lists = acl_supported(dir.path());
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& base)> make;  // gives the install folder
    const char* offender;                                // below base
    std::string ending;                                   // of the refusal, before the quoted offender
    bool needs_lists;
  };
  const Case cases[] = {
      {"root's folder writable by others", [](const fs::path& b) { return folder(b / "plugins", 0777); }, "plugins",
       " is writable by its group or by others; remove write access for group and others: sudo chmod go-w", false},
      {"the account's own folder writable by others",
       [&](const fs::path& b) { return folder(b / "plugins", 0777, kNobody); }, "plugins",
       " is writable by its group or by others; remove write access for group and others: chmod go-w", false},
      {"folder of a third account",
       [](const fs::path& b) { return folder(b / "plugins", 0755, kOtherAccount); }, "plugins",
       " is owned by the account " + std::to_string(kOtherAccount) + "; give it to root: sudo chown root:root", false},
      {"link of a third account in a sticky folder",
       [&](const fs::path& b) {
         folder(b / "safe", 0755);
         folder(b / "tmp", 01777);
         return link(b / "tmp" / "plugins", (b / "safe").string(), kOtherAccount);
       },
       "tmp/plugins",
       " is a symbolic link owned by the account " + std::to_string(kOtherAccount) + "; remove it: sudo rm",
       false},
      {"link of a third account in the account's own folder",
       [&](const fs::path& b) {
         folder(b / "safe", 0755);
         folder(b / "mine", 0755, kNobody);
         link(b / "mine" / "way", (b / "safe").string(), kOtherAccount);
         return b / "mine" / "way" / "plugins";
       },
       "mine/way",
       " is owned by the account " + std::to_string(kOtherAccount) + "; remove it: rm",
       false},
      {"root's sticky folder above a folder not made yet",
       [](const fs::path& b) {
         folder(b / "tmp", 01777);
         return b / "tmp" / "new" / "plugins";
       },
       "tmp/new/plugins", " first); create the install folder first: sudo mkdir -p", false},
      {"root's folder with an account in its access list",
       [](const fs::path& b) {
         return listed(folder(b / "plugins", 0755), "-m u:" + std::to_string(kOtherAccount) + ":rwx");
       },
       "plugins",
       " gives the account " + std::to_string(kOtherAccount) +
           " write access through its access list; remove that entry: sudo setfacl -x u:" +
           std::to_string(kOtherAccount),
       true},
  };
  for (const Case& c : cases) {
    if (c.needs_lists && !lists) continue;
    SCOPED_TRACE(c.what);
    const fs::path here = folder(base / (std::to_string(++run) + " it's"), 0755);
    const fs::path install = c.make(here);
    auto problem = in_child([&]() -> std::optional<std::string> {
      if (::setegid(kNobody) != 0 || ::seteuid(kNobody) != 0) return std::nullopt;
      return elevation::location_access_problem(install.string(), "Foo.ofx.bundle", accounts).value_or("accepted");
    });
    ASSERT_TRUE(problem) << "could not check as account " << kNobody;
    EXPECT_THAT(*problem, EndsWith(c.ending + " " + sh_quoted((here / c.offender).string())));
  }
}

}  // namespace
}  // namespace elevation_test
