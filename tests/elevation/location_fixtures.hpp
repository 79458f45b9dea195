// Install folders built for the folder check: judged through both privileged
// actions (Access), or with a stand-in account database (Lists).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elevation/elevation.hpp"
#include "elevation/location.hpp"
#include "placement.hpp"

namespace elevation_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Install folders that another account could change while the scripts work
// as administrator. Each case builds its folders under `base` (mode 0755),
// then both actions are tried: a refused location never reaches the agent.
struct Access : Placement {
  fs::path base = dir / "access";
  int run = 0;

  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& base)> make;  // gives the install folder
    const char* offender;  // the path the refusal names (below base), or nullptr when allowed
  };

  static fs::path folder(const fs::path& path, mode_t mode, uid_t owner = geteuid()) {
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    if (owner != geteuid()) {
      EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    }
    return path;
  }

  static bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  static fs::path link(const fs::path& path, const std::string& target, uid_t owner = geteuid()) {
    fs::create_symlink(target, path);
    if (owner != geteuid()) {
      EXPECT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    }
    return path;
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.what);
    fs::path here = folder(base / std::to_string(++run), 0755);
    fs::path install_root = c.make(here);
    fs::path bundle = install_root / "Foo.ofx.bundle";
    bool had_bundle = present(bundle);
    std::size_t calls_before = agent.calls().size();

    auto placed = elevation::linux::install(staged, install_root, "Foo.ofx.bundle", {});
    auto removed = elevation::linux::uninstall(install_root, "Foo.ofx.bundle", {});
    if (!c.offender) {
      EXPECT_TRUE(placed) << placed.error().to_string();
      EXPECT_TRUE(removed) << removed.error().to_string();
      EXPECT_EQ(agent.calls().size(), calls_before + 2);
      return;
    }
    std::string named = "\"" + (here / c.offender).lexically_normal().string() + "\"";
    ASSERT_FALSE(placed);
    EXPECT_THAT(placed.error().to_string(),
                StartsWith("The plugin could not be installed: Refusing an unsafe bundle location: "));
    EXPECT_THAT(placed.error().to_string(), HasSubstr(named));
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().to_string(),
                StartsWith("The plugin could not be removed: Refusing an unsafe bundle location: "));
    EXPECT_THAT(removed.error().to_string(), HasSubstr(named));
    EXPECT_EQ(agent.calls().size(), calls_before);
    EXPECT_EQ(present(bundle), had_bundle);
  }
};

// A group database with this account as "me" and root as "root"; each case
// says what `gid` is.
struct Accounts : platform::AccountDatabase {
  struct Group {
    std::string name;
    std::vector<std::string> members;
  };
  std::map<gid_t, Group> groups;
  // Later entries of the group database with an id in `groups`, which the
  // lookup by id never gives (an administrator's `groupadd -o`).
  std::multimap<gid_t, Group> duplicates;
  std::set<gid_t> primary_of_others;
  std::vector<Home> home_folders;
  bool homes_unreadable = false;

  std::optional<std::string> user_name(uid_t uid) const override {
    if (uid == geteuid()) return "me";
    if (uid == 0) return "root";
    return std::nullopt;
  }
  std::optional<std::string> group_name(gid_t gid) const override {
    auto it = groups.find(gid);
    if (it == groups.end()) return std::nullopt;
    return it->second.name;
  }
  bool primary_group_of_another(gid_t gid, uid_t) const override { return primary_of_others.contains(gid); }
  bool member_other_than(gid_t gid, std::string_view name) const override {
    auto lists_another = [&](const Group& group) {
      return std::ranges::any_of(group.members, [&](const std::string& member) { return member != name; });
    };
    auto [from, to] = duplicates.equal_range(gid);
    return (groups.contains(gid) && lists_another(groups.at(gid))) ||
           std::any_of(from, to, [&](const auto& entry) { return lists_another(entry.second); });
  }
  std::optional<std::vector<Home>> homes() const override {
    if (homes_unreadable) return std::nullopt;
    return home_folders;
  }
};

// `text` as one argument of /bin/sh, whatever it holds.
inline std::string sh_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A group this account may give its folders: as root any number, else its
// own primary group.
inline gid_t own_group() { return geteuid() == 0 ? 4242 : getegid(); }

// Accounts and groups other than this account's, for access-list entries.
constexpr uid_t kOtherAccount = 4343;
constexpr gid_t kOtherGroup = 4344;

// Install folders judged with a stand-in group database: the refusal names
// `offender` and ends with the command that mends it.
struct Judged {
  const char* what;
  std::function<fs::path(const fs::path& base)> make;  // gives the install folder
  const char* offender;                                 // below base, or nullptr when allowed
  std::string remedy;                                   // the command, before the quoted offender
};

struct Lists : Access {
  Accounts accounts;

  static fs::path grouped(const fs::path& path, mode_t mode, gid_t group) {
    folder(path, mode);
    EXPECT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  // Runs setfacl with `args` on `path`; false where it fails.
  static bool setfacl(const std::string& args, const fs::path& path) {
    std::string command = "setfacl " + args + " " + sh_quoted(path.string()) + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  static constexpr const char* kNoAcl = "setfacl fails (no acl tools, or no access lists on the file system) in ";
  static bool acl_supported(const fs::path& folder) {
    fs::path probe = folder / "acl-probe";
    return test::write_file(probe, "") && setfacl("-m u:" + std::to_string(kOtherAccount) + ":r", probe);
  }
  static fs::path listed(const fs::path& path, const std::string& args) {
    EXPECT_TRUE(setfacl(args, path)) << args << " " << path;
    return path;
  }

  void judge(const Judged& c) {
    SCOPED_TRACE(c.what);
    fs::path here = folder(base / std::to_string(++run), 0755);
    fs::path install_root = c.make(here);
    auto problem = elevation::location_access_problem(install_root.string(), "Foo.ofx.bundle", accounts);
    if (!c.offender) {
      EXPECT_EQ(problem, std::nullopt);
      return;
    }
    ASSERT_TRUE(problem);
    const std::string offender = (here / c.offender).lexically_normal().string();
    EXPECT_THAT(*problem, HasSubstr("\"" + offender + "\" "));
    EXPECT_THAT(*problem, EndsWith(": " + c.remedy + " " + sh_quoted(offender)));
  }
};

}  // namespace elevation_test
