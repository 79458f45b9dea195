// Access lists and default lists that let other accounts write, and lists
// that cannot be read to their end.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acl_faults.hpp"
#include "location_fixtures.hpp"

namespace elevation_test {
namespace {

// Access lists can let other accounts write where the mode does not show it,
// and default lists hand that on to what the install script creates.
TEST_F(Lists, AccessListsThatLetOthersWriteAreRefused) {
  if (!acl_supported(dir.path())) GTEST_SKIP() << kNoAcl << dir.path();
  const gid_t group = own_group();
  accounts.groups[group] = {"me", {}};
  const std::string user = "u:" + std::to_string(kOtherAccount);
  const std::string other_group = "g:" + std::to_string(kOtherGroup);
  const Judged cases[] = {
      {"install folder an account may write to",
       [&](const fs::path& b) { return listed(folder(b / "plugins", 0755), "-m " + user + ":rwx"); }, "plugins",
       "setfacl -x " + user},
      {"folder above a group may write to",
       [&](const fs::path& b) {
         listed(folder(b / "team", 0755), "-m " + other_group + ":rwx");
         return folder(b / "team" / "plugins", 0755);
       },
       "team", "setfacl -x " + other_group},
      {"folder of the owner's private group an account may write to",
       [&](const fs::path& b) { return listed(grouped(b / "own", 0775, group), "-m " + user + ":rwx"); }, "own",
       "setfacl -x " + user},
      {"existing bundle an account may write to",
       [&](const fs::path& b) {
         listed(folder(b / "plugins" / "Foo.ofx.bundle", 0755), "-m " + user + ":rwx");
         return b / "plugins";
       },
       "plugins/Foo.ofx.bundle", "setfacl -x " + user},
      {"the owner's private group and root named in the list",
       [&](const fs::path& b) {
         return listed(grouped(b / "own", 0775, group), "-m g:" + std::to_string(group) + ":rwx,u:0:rwx,g:0:rwx");
       },
       nullptr, ""},
      {"the mask takes write access away",
       [&](const fs::path& b) {
         return listed(folder(b / "plugins", 0755), "-m " + user + ":rwx," + other_group + ":rwx,m::rx");
       },
       nullptr, ""},
      {"default list of the folder where the script starts creating",
       [&](const fs::path& b) {
         listed(folder(b / "p", 0755), "-d -m " + user + ":rwx");
         return b / "p" / "new";
       },
       "p", "setfacl -d -x " + user},
      {"default list of an existing install folder",
       [&](const fs::path& b) { return listed(folder(b / "plugins", 0755), "-d -m " + other_group + ":rwx"); },
       "plugins", "setfacl -d -x " + other_group},
      {"default list handing write access to others",
       [&](const fs::path& b) {
         listed(folder(b / "p", 0755), "-d -m o::rwx");
         return b / "p" / "new";
       },
       "p", "setfacl -d -m g::rx,o::rx"},
      {"default list above the folder where the script starts creating",
       [&](const fs::path& b) {
         listed(folder(b / "p", 0755), "-d -m " + user + ":rwx");
         listed(folder(b / "p" / "q", 0755), "-k");
         return b / "p" / "q" / "new";
       },
       nullptr, ""},
      {"default list whose mask takes write access away",
       [&](const fs::path& b) {
         listed(folder(b / "p", 0755), "-d -m " + user + ":rwx,m::rx");
         return b / "p" / "new";
       },
       nullptr, ""},
  };
  for (const Judged& c : cases) judge(c);
}

// An access list that cannot be read to its end is no proof that nobody
// else may write: every failure of its readers refuses the folder.
TEST_F(Lists, AccessListsThatCannotBeReadAreRefused) {
  const gid_t group = own_group();
  accounts.groups[group] = {"me", {}};
  const bool lists = acl_supported(dir.path());
  struct Case {
    const char* function;
    int from;
    bool named;  // needs a named entry in the list (an access list of its own)
  };
  const Case cases[] = {
      {"", 0, false},
      {"acl_get_entry", 1, false},
      {"acl_get_entry", 4, false},
      {"acl_get_tag_type", 1, false},
      {"acl_get_permset", 1, false},
      {"acl_get_perm", 1, false},
      {"acl_get_qualifier", 1, true},
  };
  for (const Case& c : cases) {
    if (c.named && !lists) continue;
    SCOPED_TRACE(std::string(c.function) + " from call " + std::to_string(c.from));
    fs::path install = grouped(base / std::to_string(++run), 0775, group);
    // Root's group may write: trusted, but its entry is named.
    if (c.named) listed(install, "-m g:0:rwx");
    acl_faults::function = c.function;
    acl_faults::from = c.from;
    acl_faults::calls = 0;
    auto problem = elevation::location_access_problem(install.string(), "Foo.ofx.bundle", accounts);
    acl_faults::function.clear();
    if (!*c.function) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    EXPECT_THAT(problem.value_or("accepted"), HasSubstr(" could not be checked: Input/output error"));
  }
}

}  // namespace
}  // namespace elevation_test
