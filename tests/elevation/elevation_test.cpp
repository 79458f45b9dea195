// Privileged placement and removal, run through the fake authorisation agent.
#include "elevation/elevation.hpp"
#include "elevation/location.hpp"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_pkexec.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

// The test program is linked with --wrap for the access-list readers that
// the folder check calls: each goes to libacl unless a test makes it fail
// with EIO from its `from`-th call on.
namespace acl_faults {
std::string function;  // the reader that fails, or empty
int from = 0;
int calls = 0;

bool fail(const char* name) {
  if (function != name || ++calls < from) return false;
  errno = EIO;
  return true;
}
}  // namespace acl_faults

extern "C" {
int __real_acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry);
int __real_acl_get_tag_type(acl_entry_t entry, acl_tag_t* tag);
void* __real_acl_get_qualifier(acl_entry_t entry);
int __real_acl_get_permset(acl_entry_t entry, acl_permset_t* permset);
int __real_acl_get_perm(acl_permset_t permset, acl_perm_t perm);

int __wrap_acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry) {
  return acl_faults::fail("acl_get_entry") ? -1 : __real_acl_get_entry(acl, entry_id, entry);
}
int __wrap_acl_get_tag_type(acl_entry_t entry, acl_tag_t* tag) {
  return acl_faults::fail("acl_get_tag_type") ? -1 : __real_acl_get_tag_type(entry, tag);
}
void* __wrap_acl_get_qualifier(acl_entry_t entry) {
  return acl_faults::fail("acl_get_qualifier") ? nullptr : __real_acl_get_qualifier(entry);
}
int __wrap_acl_get_permset(acl_entry_t entry, acl_permset_t* permset) {
  return acl_faults::fail("acl_get_permset") ? -1 : __real_acl_get_permset(entry, permset);
}
int __wrap_acl_get_perm(acl_permset_t permset, acl_perm_t perm) {
  return acl_faults::fail("acl_get_perm") ? -1 : __real_acl_get_perm(permset, perm);
}
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A staged bundle, an install folder and a private TMPDIR, with the fake
// agent on PATH. Folders made without an explicit mode are 0755 whatever the
// caller's umask: under umask 002 with a primary group shared with other
// accounts, the folder check would refuse them.
struct Placement : ::testing::Test {
  test::ScopedUmask umask{022};
  test::TempDir dir;
  test::FakePkexec agent;
  test::ScopedEnv env;
  fs::path tmp = dir / "tmp";
  fs::path staged = dir / "stage" / "Foo.ofx.bundle";
  fs::path root = dir / "plugins" / "OFX";
  fs::path target = root / "Foo.ofx.bundle";
  int started = 0;
  std::function<void()> on_started = [this] { ++started; };

  void SetUp() override {
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    ASSERT_TRUE(test::write_file(staged / "Contents" / "Info.plist", "new plist"));
    ASSERT_TRUE(test::write_file(staged / "Contents" / "Linux-x86-64" / "Foo.ofx", "new code"));
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

TEST_F(Placement, PlacesTheBundleAsRootAndCleansUp) {
  ASSERT_TRUE(elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started));

  EXPECT_EQ(started, 1);
  EXPECT_EQ(test::read_file(target / "Contents" / "Linux-x86-64" / "Foo.ofx"), "new code");
  EXPECT_TRUE(tmp_is_empty()) << "working folder left behind";

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "/bin/sh");
  fs::path work = fs::path(args[1]).parent_path();
  EXPECT_EQ(work.parent_path(), tmp);
  EXPECT_THAT(work.filename().string(), ::testing::MatchesRegex("vlr-elevation-[0-9]+"));
  EXPECT_EQ(fs::path(args[1]).filename(), "install.sh");
  EXPECT_EQ(args[2], staged.string());
  EXPECT_EQ(args[3], root.string());
  EXPECT_EQ(args[4], "Foo.ofx.bundle");
  EXPECT_EQ(args[5], "root");
  EXPECT_EQ(args[6], (work / "started").string());

  if (geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      struct stat st {};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << entry.path();
      EXPECT_EQ(st.st_gid, 0u) << entry.path();
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    }
  }
}

TEST_F(Placement, ReplacesAnExistingBundleAndDropsAStaleBackup) {
  ASSERT_TRUE(test::write_file(target / "Contents" / "old-only", "old"));
  ASSERT_TRUE(test::write_file(root / "Foo.ofx.bundle.vlr-backup" / "stale", "stale"));

  ASSERT_TRUE(elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started));
  EXPECT_FALSE(fs::exists(target / "Contents" / "old-only"));
  EXPECT_TRUE(fs::exists(target / "Contents" / "Info.plist"));
  EXPECT_FALSE(fs::exists(root / "Foo.ofx.bundle.vlr-backup"));
}

TEST_F(Placement, FailedCopyRestoresThePreviousBundle) {
  ASSERT_TRUE(test::write_file(target / "Contents" / "old-only", "old"));
  fs::remove_all(staged);  // cp will find nothing to copy

  auto r = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(r);
  EXPECT_EQ(started, 1);  // the prompt had been accepted before the copy failed
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0], "The plugin could not be installed");
  EXPECT_THAT(r.error().chain()[1], StartsWith("cp: "));
  EXPECT_EQ(r.error().chain()[1].back(), 'y');  // trimmed: "...No such file or directory"
  EXPECT_EQ(test::read_file(target / "Contents" / "old-only"), "old");
  EXPECT_FALSE(fs::exists(root / "Foo.ofx.bundle.vlr-backup"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Placement, FailedFirstCopyLeavesWhatWasCopied) {
  // A cp that copies, then fails (as a full disk would, half-way).
  fs::path shim = dir / "shim";
  ASSERT_TRUE(test::write_file(shim / "cp", "#!/bin/sh\n/bin/cp \"$@\"\necho 'cp: write error: No space left on device' >&2\nexit 1\n"));
  fs::permissions(shim / "cp", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  env.set("PATH", shim.string() + ":" + std::getenv("PATH"));

  auto r = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The plugin could not be installed: cp: write error: No space left on device");
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(fs::exists(target / "Contents" / "Info.plist"));  // nothing to restore, so it stays
  EXPECT_FALSE(fs::exists(root / "Foo.ofx.bundle.vlr-backup"));
}

// pkexec keeps the caller's umask. Under umask 000, in a set-group-id
// install folder of another group, the script must still make nothing that
// group or others could write: not the folders mkdir creates, and not the
// copied bundle, even before its final chown and chmod.
TEST_F(Placement, TheScriptMakesNothingOthersCanWriteWhateverTheCallersUmask) {
  // The staged bundle as a caller with umask 000 would have left it.
  for (const auto& entry : fs::recursive_directory_iterator(staged))
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666), 0) << entry.path();
  ASSERT_EQ(::chmod(staged.c_str(), 0777), 0);
  // Root gives the folder to Debian's "users" group; others use their own.
  const fs::path setgid = dir / "setgid";
  fs::create_directories(setgid);
  ASSERT_EQ(::chown(setgid.c_str(), static_cast<uid_t>(-1), geteuid() == 0 ? 100 : getegid()), 0);
  ASSERT_EQ(::chmod(setgid.c_str(), 02755), 0);
  const fs::path install_root = setgid / "new" / "OFX";
  // A cp that notes every entry of the copy that group or others can write,
  // right after copying (the script changes mode and owner only later).
  const fs::path shim = dir / "shim", seen = dir / "seen";
  ASSERT_TRUE(test::write_file(shim / "cp", "#!/bin/sh\n/bin/cp \"$@\" || exit\nfor last; do :; done\n"
                                            "echo copied >> '" + seen.string() + "'\n"
                                            "find \"$last\" -perm /go=w -printf '%m %p\\n' >> '" + seen.string() + "'\n"));
  ASSERT_EQ(::chmod((shim / "cp").c_str(), 0755), 0);
  env.set("PATH", shim.string() + ":" + std::getenv("PATH"));

  auto placed = [&] {
    test::ScopedUmask none(0);
    return elevation::linux::install(staged, install_root, "Foo.ofx.bundle", on_started);
  }();
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(test::read_file(seen), "copied\n");
  for (const fs::path& made : {setgid / "new", install_root}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 022, 0u) << made << " has mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_EQ(test::read_file(install_root / "Foo.ofx.bundle" / "Contents" / "Info.plist"), "new plist");
}

TEST_F(Placement, RefusedPromptsAndFailuresAreJudgedByStatusAndErrorText) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string inner;
  };
  const Case cases[] = {
      {{{"MODE", "cancel"}}, "The administrator prompt was cancelled"},
      {{{"MODE", "dismiss"}}, "The administrator prompt was cancelled"},
      {{{"MODE", "fail"}, {"TEXT", "Request DISMISSED by user\\n"}, {"EXIT", "127"}},
       "The administrator prompt was cancelled"},
      {{{"MODE", "fail"}, {"TEXT", "\\n  \\n\\t\\n"}, {"EXIT", "1"}}, "The privileged command failed"},
      {{{"MODE", "fail"}, {"TEXT", ""}, {"EXIT", "127"}}, "The privileged command failed"},
      {{{"MODE", "fail"}, {"TEXT", "\\0377\\0376 not text"}, {"EXIT", "1"}}, "The privileged command failed"},
      {{{"MODE", "fail"}, {"TEXT", "  polkit: no agent available \\n"}, {"EXIT", "127"}},
       "polkit: no agent available"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.settings) agent.set(name, value);
    started = 0;
    auto r = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
    ASSERT_FALSE(r) << c.inner;
    EXPECT_EQ(r.error().to_string(), "The plugin could not be installed: " + c.inner);
    EXPECT_EQ(started, 0) << c.inner;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(Placement, StatusOf126AfterTheMarkerStillMeansCancelled) {
  agent.set("MODE", "after").set("EXIT", "126");
  auto r = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The plugin could not be installed: The administrator prompt was cancelled");
  EXPECT_EQ(started, 1);
}

TEST_F(Placement, MissingAgentIsReported) {
  env.set("PATH", (dir / "empty-bin").string());
  auto r = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The plugin could not be installed: Failed to request administrator privileges: "
            "No such file or directory");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Placement, UnsafeLocationsAreRefusedBeforeTheAgentRuns) {
  struct Case {
    std::string root;
    std::string name;
  };
  const Case cases[] = {
      {"/", "Foo.ofx.bundle"},           {"relative/dir", "Foo.ofx.bundle"}, {"/opt/../etc", "Foo.ofx.bundle"},
      {"/opt/./x", "Foo.ofx.bundle"},    {"", "Foo.ofx.bundle"},             {"/opt/x", "home"},
      {"/opt/x", "."},                   {"/opt/x", ".."},                   {"/opt/x", "a/Foo.ofx.bundle"},
      {"/opt/x", "-rf.ofx.bundle"},      {"/opt/x", ""},
      {"/opt/x", std::string("Foo\0.ofx.bundle", 15)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(elevation::bundle_location_problem(c.root, c.name)) << c.root << " " << c.name;
    auto r = elevation::linux::uninstall(c.root, c.name, on_started);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith("The plugin could not be removed: Refusing an unsafe bundle"));
  }
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(elevation::bundle_location_problem("/usr/OFX/Plugins", "Foo.ofx.bundle"), std::nullopt);
  EXPECT_EQ(elevation::bundle_location_problem("/usr/OFX/Plugins/", "Foo.ofx.bundle"), std::nullopt);
  EXPECT_EQ(elevation::bundle_location_problem("/opt//My Plugins", "A b.ofx.bundle"), std::nullopt);
}

// Runs `body` in a child process and gives the text it returns; none where
// the child returns none (it cannot set itself up) or cannot be started.
std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& body) {
  static constexpr std::string_view kNone = "\x01";
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body().value_or(std::string(kNone));
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (text == kNone) return std::nullopt;
  return text;
}

// `body` in a child process that sees `group_file` as /etc/group
// (bind-mounted in a mount namespace of its own); none where the child cannot
// have such a namespace.
std::optional<std::string> with_group_file(const fs::path& group_file,
                                           const std::function<std::optional<std::string>()>& body) {
  return in_child([&]() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return std::nullopt;
    return body();
  });
}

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

TEST_F(Access, FoldersOthersCanWriteAreRefused) {
  const Case cases[] = {
      {"everything owned by this account", [](const fs::path& b) { return folder(b / "plugins", 0755); }, nullptr},
      {"an existing bundle of this account",
       [](const fs::path& b) {
         folder(b / "plugins" / "Foo.ofx.bundle" / "Contents", 0755);
         return b / "plugins";
       },
       nullptr},
      {"nothing below a safe folder exists yet", [](const fs::path& b) { return b / "new" / "deeper"; }, nullptr},
      {"install folder writable by others", [](const fs::path& b) { return folder(b / "plugins", 0757); },
       "plugins"},
      {"folder above writable without the sticky bit",
       [](const fs::path& b) {
         folder(b / "shared", 0777);
         return folder(b / "shared" / "plugins", 0755);
       },
       "shared"},
      {"sticky folder above, like /tmp", [](const fs::path& b) {
         folder(b / "tmp", 01777);
         return folder(b / "tmp" / "plugins", 0755);
       },
       nullptr},
      {"sticky folder above a folder not made yet", [](const fs::path& b) {
         folder(b / "tmp", 01777);
         return b / "tmp" / "new" / "plugins";
       },
       "tmp"},
      {"sticky install folder", [](const fs::path& b) { return folder(b / "tmp", 01777); }, "tmp"},
      {"existing bundle writable by others",
       [](const fs::path& b) {
         folder(b / "plugins" / "Foo.ofx.bundle", 0777);
         return b / "plugins";
       },
       "plugins/Foo.ofx.bundle"},
      {"link to a folder others can write",
       [](const fs::path& b) {
         folder(b / "shared", 0777);
         link(b / "plugins", (b / "shared").string());
         return b / "plugins";
       },
       "shared"},
      {"relative link through \"..\" to a safe folder",
       [](const fs::path& b) {
         folder(b / "real" / "x", 0755);
         link(b / "real" / "up", "x/../x");
         return b / "real" / "up";
       },
       nullptr},
      {"link that loops",
       [](const fs::path& b) {
         link(b / "loop", "loop");
         return b / "loop" / "plugins";
       },
       "loop"},
      {"a file on the way", [](const fs::path& b) {
         EXPECT_TRUE(test::write_file(b / "file", "x"));
         return b / "file" / "plugins";
       },
       "file"},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Access, FoldersOwnedByAnotherAccountAreRefused) {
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
      {"link of another account in a folder only this account can change",
       [](const fs::path& b) {
         folder(b / "safe", 0755);
         link(b / "plugins", (b / "safe").string(), kNobody);
         return b / "plugins";
       },
       nullptr},
      {"root's link to a folder of another account",
       [](const fs::path& b) {
         folder(b / "theirs", 0755, kNobody);
         link(b / "plugins", (b / "theirs").string());
         return b / "plugins";
       },
       "theirs"},
  };
  for (const Case& c : cases) check(c);
}

// A group database with this account as "me" and root as "root"; each case
// says what `gid` is.
struct Accounts : elevation::AccountDatabase {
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
std::string sh_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A group this account may give its folders: as root any number, else its
// own primary group.
gid_t own_group() { return geteuid() == 0 ? 4242 : getegid(); }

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
        ASSERT_THAT(command, ::testing::MatchesRegex("(chmod|chown|mkdir|setfacl) .*")) << *problem;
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
       " is a symbolic link owned by the account " + std::to_string(kOtherAccount) +
           "; give it to root: sudo chown -h root:root",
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

// The whole check with the system's group database: a folder of mode 755
// whose default list lets another account write to what the script creates.
TEST_F(Access, DefaultListsOfTheFolderWhereCreationStartsAreRefused) {
  if (!Lists::acl_supported(dir.path())) GTEST_SKIP() << Lists::kNoAcl << dir.path();
  check({"default list",
         [](const fs::path& b) {
           return Lists::listed(folder(b / "p", 0755), "-d -m u:" + std::to_string(kOtherAccount) + ":rwx") / "new";
         },
         "p"});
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

TEST_F(Access, AnInstallFolderThatIsALinkLoopIsNamedOnce) {
  fs::path loop = link(folder(base, 0755) / "loop", "loop");
  EXPECT_EQ(elevation::location_access_problem(loop.string(), "Foo.ofx.bundle"),
            "the install folder \"" + loop.string() + "\" leads through too many levels of symbolic links");
}

TEST(SystemAccounts, KnowRootAndItsPrimaryGroup) {
  const elevation::AccountDatabase& accounts = elevation::system_accounts();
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
                          ::testing::Field(&elevation::AccountDatabase::Home::uid, 0u),
                          ::testing::Field(&elevation::AccountDatabase::Home::folder, std::string(root->pw_dir)))));
}

TEST_F(Placement, RemovesABundleAndAcceptsOneAlreadyGone) {
  ASSERT_TRUE(test::write_file(target / "Contents" / "x", "x"));
  ASSERT_TRUE(elevation::linux::uninstall(root, "Foo.ofx.bundle", on_started));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(started, 1);

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ(calls[0][0], "/bin/sh");
  EXPECT_EQ(calls[0][2], root.string());
  EXPECT_EQ(calls[0][3], "Foo.ofx.bundle");
  EXPECT_EQ(fs::path(calls[0][4]).filename(), "started");

  ASSERT_TRUE(elevation::linux::uninstall(root, "Foo.ofx.bundle", on_started));
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(tmp_is_empty());

  agent.set("MODE", "cancel");
  ASSERT_TRUE(test::write_file(target / "Contents" / "x", "x"));
  auto r = elevation::linux::uninstall(root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The plugin could not be removed: The administrator prompt was cancelled");
  EXPECT_TRUE(fs::exists(target));
}

// Whether thread `tid` of this process waits on a futex (a lock or a
// condition variable), as the kernel shows it; false while it runs or does
// anything else.
bool waits_on_a_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Waits until `done` holds, checking every 10 ms; false after `limit`, which
// is there only against a hang.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(Placement, SameBundlePathRunsOneAtATime) {
  std::ifstream probe("/proc/thread-self/syscall");
  if (!probe) GTEST_SKIP() << "the kernel does not show what a thread waits on";
  // Each run notes its arrival inside the agent, then waits at a gate. The
  // gate opens once the second run has arrived too (the runs overlap) or its
  // thread waits on a lock before the agent (which is how a run waits for
  // the one before it). The limits only stop a hang.
  const fs::path arrivals = dir / "arrivals", gate = dir / "gate";
  fs::create_directories(arrivals);
  agent.set("BEFORE", "touch '" + arrivals.string() + "'/$$; i=0; while [ ! -e '" + gate.string() +
                          "' ]; do sleep 0.05; i=$((i+1)); [ $i -lt 2400 ] || exit 1; done");
  auto arrived = [&] { return std::distance(fs::directory_iterator(arrivals), fs::directory_iterator()); };
  std::atomic<bool> ok[2] = {false, false};
  std::atomic<pid_t> second{0};
  auto run = [&](int i) { ok[i] = elevation::linux::install(staged, root, "Foo.ofx.bundle", {}).has_value(); };

  std::thread a(run, 0);
  const bool first_in = wait_until([&] { return arrived() == 1; });
  std::thread b([&] {
    second = ::gettid();
    run(1);
  });
  const bool second_seen = first_in && wait_until([&] {
    return arrived() == 2 || (second != 0 && waits_on_a_futex(second));
  });
  const bool overlapped = arrived() == 2;
  ASSERT_TRUE(test::write_file(gate, ""));
  a.join();
  b.join();
  EXPECT_TRUE(first_in) << "the first run never reached the agent";
  EXPECT_TRUE(second_seen) << "the second run neither reached the agent nor waited for the first";
  EXPECT_FALSE(overlapped) << "the two runs overlapped";
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(agent.calls().size(), 2u);
}

TEST_F(Placement, DifferentBundlePathsRunTogether) {
  // Each call waits inside the agent until both calls are there; run one at
  // a time, the first would give up and fail.
  fs::path barrier = dir / "barrier";
  fs::create_directories(barrier);
  agent.set("BEFORE", "touch '" + barrier.string() + "'/$$; i=0; while [ $(ls '" + barrier.string() +
                          "' | wc -l) -lt 2 ]; do sleep 0.05; i=$((i+1)); [ $i -lt 1200 ] || exit 1; done");
  std::atomic<bool> ok1{false}, ok2{false};
  std::thread a([&] { ok1 = elevation::linux::install(staged, root, "Foo.ofx.bundle", {}).has_value(); });
  std::thread b([&] { ok2 = elevation::linux::install(staged, dir / "other", "Foo.ofx.bundle", {}).has_value(); });
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(fs::exists(dir / "other" / "Foo.ofx.bundle" / "Contents" / "Info.plist"));
}

TEST(FailWithOutput, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(elevation::fail_with_output("\u3000 boom\u00a0\n").to_string(), "boom");
  EXPECT_EQ(elevation::fail_with_output(" \u2028 ").to_string(), "The privileged command failed");
}

}  // namespace
