// The walk along the install path, judged through both privileged actions
// with the system's account database.
#include "elevation/location.hpp"

#include <string>

#include <gtest/gtest.h>

#include "location_fixtures.hpp"

namespace elevation_test {
namespace {

// Each case's make gets a fresh 0755 folder and returns the install folder; offender is the path
// below it that both refusals must name, or nullptr where install and removal must each reach the
// agent once.
TEST_F(Access, FoldersOthersCanWriteAreRefused) {
  const Case cases[] = {
      {"everything owned by this account", [](const fs::path& b) { return folder(b / "plugins", 0755); }, nullptr},
      {"an existing bundle of this account",
       [](const fs::path& b) {
         // The bundle already exists, so the walk also goes into it; at 0755 and owned by this
         // account it is still allowed.
         folder(b / "plugins" / "Foo.ofx.bundle" / "Contents", 0755);
         return b / "plugins";
       },
       nullptr},
      {"nothing below a safe folder exists yet", [](const fs::path& b) { return b / "new" / "deeper"; }, nullptr},
      {"install folder writable by others", [](const fs::path& b) { return folder(b / "plugins", 0757); },
       "plugins"},
      {"folder above writable without the sticky bit",
       [](const fs::path& b) {
         // Mode 0777 without the sticky bit, so the refusal names "shared", the folder above,
         // though "plugins" itself is 0755.
         folder(b / "shared", 0777);
         return folder(b / "shared" / "plugins", 0755);
       },
       "shared"},
      {"sticky folder above, like /tmp", [](const fs::path& b) {
         // With 01777 others may write "tmp", yet the sticky bit leaves this account's "plugins"
         // to it, so the case is allowed.
         folder(b / "tmp", 01777);
         return folder(b / "tmp" / "plugins", 0755);
       },
       nullptr},
      {"sticky folder above a folder not made yet", [](const fs::path& b) {
         // "new" does not exist yet, so what the script creates would sit straight in the sticky
         // folder, and "tmp" is named.
         folder(b / "tmp", 01777);
         return b / "tmp" / "new" / "plugins";
       },
       "tmp"},
      {"sticky install folder", [](const fs::path& b) { return folder(b / "tmp", 01777); }, "tmp"},
      {"existing bundle writable by others",
       [](const fs::path& b) {
         // Only the bundle inside is 0777, so the named path is "plugins/Foo.ofx.bundle".
         folder(b / "plugins" / "Foo.ofx.bundle", 0777);
         return b / "plugins";
       },
       "plugins/Foo.ofx.bundle"},
      {"link to a folder others can write",
       [](const fs::path& b) {
         // "plugins" is a link to the writable folder; the refusal names the link's target,
         // "shared", not the link.
         folder(b / "shared", 0777);
         link(b / "plugins", (b / "shared").string());
         return b / "plugins";
       },
       "shared"},
      {"relative link through \"..\" to a safe folder",
       [](const fs::path& b) {
         // "x/../x" resolves back to real/x, which is safe, so the ".." in a relative target must
         // not cause a refusal.
         folder(b / "real" / "x", 0755);
         link(b / "real" / "up", "x/../x");
         return b / "real" / "up";
       },
       nullptr},
      {"link that loops",
       [](const fs::path& b) {
         // The link points at itself, so the walk can never get past "loop", which is named.
         link(b / "loop", "loop");
         return b / "loop" / "plugins";
       },
       "loop"},
      {"a file on the way", [](const fs::path& b) {
         // A regular file where a folder must be is named as the offender.
         EXPECT_TRUE(test::write_file(b / "file", "x"));
         return b / "file" / "plugins";
       },
       "file"},
  };
  // check numbers each case's folder from run, so no two cases share one.
  for (const Case& c : cases) check(c);
}

TEST_F(Access, FoldersOwnedByAnotherAccountAreRefused) {
  // Giving a folder or link to another uid needs root; without it the whole test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kNobody = 65534;
  const Case cases[] = {
      {"install folder of another account",
       [](const fs::path& b) { return folder(b / "plugins", 0755, kNobody); }, "plugins"},
      {"folder above of another account",
       [](const fs::path& b) {
         folder(b / "theirs", 0755, kNobody);
         return folder(b / "theirs" / "plugins", 0755);
       },
       "theirs"},
      {"existing bundle of another account",
       [](const fs::path& b) {
         folder(b / "plugins", 0755);
         folder(b / "plugins" / "Foo.ofx.bundle", 0755, kNobody);
         return b / "plugins";
       },
       "plugins/Foo.ofx.bundle"},
      {"folder of another account inside a sticky folder",
       [](const fs::path& b) {
         // Inside a sticky folder, an entry of another account is named itself, "tmp/plugins", not
         // the sticky folder.
         folder(b / "tmp", 01777);
         return folder(b / "tmp" / "plugins", 0755, kNobody);
       },
       "tmp/plugins"},
      {"link of another account in a sticky folder",
       [](const fs::path& b) {
         folder(b / "safe", 0755);
         folder(b / "tmp", 01777);
         link(b / "tmp" / "plugins", (b / "safe").string(), kNobody);
         return b / "tmp" / "plugins";
       },
       "tmp/plugins"},
      {"link of another account in a folder only this account can change now, as it may have been put there "
       "while the folder was open",
       [](const fs::path& b) {
         // The folder holding the link is this account's, yet the link's owner still counts.
         folder(b / "safe", 0755);
         link(b / "plugins", (b / "safe").string(), kNobody);
         return b / "plugins";
       },
       "plugins"},
      {"link of another account on the way, in a folder only this account can change now",
       [](const fs::path& b) {
         folder(b / "safe" / "plugins", 0755);
         link(b / "way", (b / "safe").string(), kNobody);
         return b / "way" / "plugins";
       },
       "way"},
      {"root's link to a folder of another account",
       [](const fs::path& b) {
         // The link is this account's (root here), but its target belongs to kNobody, so the
         // target "theirs" is named.
         folder(b / "theirs", 0755, kNobody);
         link(b / "plugins", (b / "theirs").string());
         return b / "plugins";
       },
       "theirs"},
  };
  for (const Case& c : cases) check(c);
}

// The whole check with the system's group database: a folder of mode 755
// whose default list lets another account write to what the script creates.
TEST_F(Access, DefaultListsOfTheFolderWhereCreationStartsAreRefused) {
  // acl_supported writes a probe file and gives it an access entry; where setfacl fails, the test
  // is skipped.
  if (!Lists::acl_supported(dir.path())) GTEST_SKIP() << Lists::kNoAcl << dir.path();
  check({"default list",
         [](const fs::path& b) {
           // "-d" sets a default list on "p" that what is created there inherits; "p/new" does not
           // exist, so creation starts in "p", which is named though its mode is 0755.
           return Lists::listed(folder(b / "p", 0755), "-d -m u:" + std::to_string(kOtherAccount) + ":rwx") / "new";
         },
         "p"});
}

TEST_F(Access, AnInstallFolderThatIsALinkLoopIsNamedOnce) {
  // base must exist before the link; the self-pointing link is the install folder itself.
  fs::path loop = link(folder(base, 0755) / "loop", "loop");
  // The expected text is matched whole, so the looping path appears in it exactly once.
  EXPECT_EQ(elevation::location_access_problem(loop.string(), "Foo.ofx.bundle"),
            "the install folder \"" + loop.string() + "\" leads through too many levels of symbolic links");
}

}  // namespace
}  // namespace elevation_test
