// The account and group databases: which groups count as an owner's private
// group, and what the system's databases give.
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "location_fixtures.hpp"

namespace elevation_test {
namespace {

// Desktops give each account a group of its own and a umask of 002: the
// group may write where only its owner is in it, and root's group may too.
TEST_F(Lists, GroupWritableFoldersOfRootsGroupOrTheOwnersPrivateGroupAreAccepted) {
  using Group = Accounts::Group;
  struct Row {
    const char* what;
    std::optional<Group> entry;      // of own_group()
    std::optional<Group> duplicate;  // a later entry with the same id
    bool primary_of_another;
    bool roots_group;  // the folders belong to gid 0 instead
    mode_t mode;
    bool accepted;
  };
  const Row rows[] = {
      {"private group", Group{"me", {}}, {}, false, false, 0775, true},
      {"private group listing its owner", Group{"me", {"me"}}, {}, false, false, 02775, true},
      {"group named like the owner with another member", Group{"me", {"me", "ann"}}, {}, false, false, 0775, false},
      {"group named like the owner, another account's primary group", Group{"me", {}}, {}, true, false, 0775,
       false},
      {"group of another name", Group{"staff", {}}, {}, false, false, 0775, false},
      {"group without an entry", std::nullopt, {}, false, false, 0775, false},
      {"private group, writable by others too", Group{"me", {}}, {}, false, false, 0777, false},
      {"private group whose id a later group with another member shares", Group{"me", {}},
       Group{"alias", {"ann"}}, false, false, 0775, false},
      {"private group whose id a later group listing only the owner shares", Group{"me", {}},
       Group{"alias", {"me"}}, false, false, 0775, true},
      {"root's group", std::nullopt, {}, false, true, 0775, true},
  };
  for (const Row& row : rows) {
    // Only root can give a folder to root's group.
    if (row.roots_group && geteuid() != 0) continue;
    accounts.groups.clear();
    accounts.duplicates.clear();
    accounts.primary_of_others.clear();
    const gid_t group = row.roots_group ? 0 : own_group();
    if (row.entry) accounts.groups[group] = *row.entry;
    if (row.duplicate) accounts.duplicates.emplace(group, *row.duplicate);
    if (row.primary_of_another) accounts.primary_of_others.insert(group);
    judge({row.what,
           [&](const fs::path& b) {
             grouped(b / "team", row.mode, group);
             grouped(b / "team" / "plugins", row.mode, group);
             grouped(b / "team" / "plugins" / "Foo.ofx.bundle", row.mode, group);
             return b / "team" / "plugins";
           },
           row.accepted ? nullptr : "team", "chmod go-w"});
  }

  // A group shared with other accounts may write nowhere on the way.
  accounts.groups = {{own_group(), Group{"staff", {"me", "ann"}}}};
  accounts.primary_of_others.clear();
  const Judged shared[] = {
      {"install folder writable by its group",
       [](const fs::path& b) { return grouped(b / "plugins", 0775, own_group()); }, "plugins", "chmod go-w"},
      {"folder above writable by its group only",
       [](const fs::path& b) {
         grouped(b / "team", 0770, own_group());
         return folder(b / "team" / "a" / "plugins", 0755);
       },
       "team", "chmod go-w"},
  };
  for (const Judged& c : shared) judge(c);
}

// The system's group database: a second group entry with the id of the
// owner's private group that lists another account makes that group shared.
// Root's folder of gid 4242 counts as its private group when the group file
// names 4242 "root" too.
TEST_F(Access, AGroupIdThatAnotherGroupEntryWithAMemberSharesIsNotPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "bind-mounting a group file needs root";
  constexpr gid_t kGroup = 4242;
  const fs::path install = folder(base / "plugins", 0755);
  ASSERT_EQ(::chown(install.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(install.c_str(), 0775), 0);
  const std::string system_groups = test::read_file("/etc/group");
  struct Case {
    const char* what;
    std::string more;  // lines added to the system's group file
    bool accepted;
  };
  const Case cases[] = {
      {"root's private group", "root:x:4242:\n", true},
      {"a later entry with the same id and another member", "root:x:4242:\nvlr-alias:x:4242:ann,root\n", false},
      {"a later entry with the same id listing only root", "root:x:4242:\nvlr-alias:x:4242:root\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / "group";
    ASSERT_TRUE(test::write_file(file, system_groups + (system_groups.ends_with('\n') ? "" : "\n") + c.more));
    auto text = with_group_file(file, [&]() -> std::optional<std::string> {
      const struct group* entry = ::getgrgid(kGroup);
      if (!entry || std::string_view(entry->gr_name) != "root") return std::nullopt;
      return elevation::location_access_problem(install.string(), "Foo.ofx.bundle").value_or("accepted");
    });
    if (!text) GTEST_SKIP() << "no mount namespace, or a group database that does not read /etc/group";
    if (c.accepted) {
      EXPECT_EQ(*text, "accepted");
    } else {
      EXPECT_THAT(*text, StartsWith("the install folder \"" + install.string() + "\" is writable by its group"));
    }
  }
}

TEST(SystemAccounts, KnowRootAndItsPrimaryGroup) {
  const platform::AccountDatabase& accounts = platform::system_accounts();
  EXPECT_EQ(accounts.user_name(0), "root");
  EXPECT_EQ(accounts.group_name(0), "root");
  EXPECT_EQ(accounts.group_name(static_cast<gid_t>(-2)), std::nullopt);
  EXPECT_FALSE(accounts.member_other_than(static_cast<gid_t>(-2), "root"));
  EXPECT_EQ(accounts.user_name(static_cast<uid_t>(-2)), std::nullopt);
  EXPECT_TRUE(accounts.primary_group_of_another(0, static_cast<uid_t>(-2)));
  EXPECT_FALSE(accounts.primary_group_of_another(static_cast<gid_t>(-2), 0));
  const auto homes = accounts.homes();
  ASSERT_TRUE(homes);
  const struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_THAT(*homes, ::testing::Contains(::testing::AllOf(
                          ::testing::Field(&platform::AccountDatabase::Home::uid, 0u),
                          ::testing::Field(&platform::AccountDatabase::Home::folder, std::string(root->pw_dir)))));
}

}  // namespace
}  // namespace elevation_test
