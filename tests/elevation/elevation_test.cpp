// Privileged placement and removal, run through the fake authorisation agent.
#include "elevation/elevation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_pkexec.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A staged bundle, an install folder and a private TMPDIR, with the fake
// agent on PATH.
struct Placement : ::testing::Test {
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

TEST_F(Placement, SameBundlePathRunsOneAtATime) {
  agent.set("DELAY", "0.4");
  using Clock = std::chrono::steady_clock;
  Clock::time_point started[2], ended[2];
  std::atomic<bool> ok[2] = {false, false};
  auto run = [&](int i) {
    ok[i] = elevation::linux::install(staged, root, "Foo.ofx.bundle", [&, i] { started[i] = Clock::now(); })
                .has_value();
    ended[i] = Clock::now();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  ASSERT_TRUE(ok[0] && ok[1]);
  // The later run's privileged work began only after the earlier one ended.
  int first = ended[0] < ended[1] ? 0 : 1;
  EXPECT_GE(started[1 - first], ended[first]);
}

TEST_F(Placement, DifferentBundlePathsRunTogether) {
  // Each call waits inside the agent until both calls are there; run one at
  // a time, the first would give up and fail.
  fs::path barrier = dir / "barrier";
  fs::create_directories(barrier);
  agent.set("BEFORE", "touch '" + barrier.string() + "'/$$; i=0; while [ $(ls '" + barrier.string() +
                          "' | wc -l) -lt 2 ]; do sleep 0.05; i=$((i+1)); [ $i -lt 400 ] || exit 1; done");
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
