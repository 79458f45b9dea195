// Privileged placement and removal, run through the fake authorisation agent.
#include "elevation/elevation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "placement.hpp"
#include "platform/system.hpp"
#include "signal_faults.hpp"
#include "support/placed_bundle.hpp"
#include "support/processes.hpp"
#include "support/wait_until.hpp"

namespace elevation_test {
namespace {

using ::testing::StartsWith;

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

  test::expect_placed_as_root(target);
}

TEST_F(Placement, ReplacesAnExistingBundleAndDropsAStaleBackup) {
  ASSERT_TRUE(test::write_file(target / "Contents" / "old-only", "old"));
  ASSERT_TRUE(test::write_file(root / "Foo.ofx.bundle.vlr-backup" / "stale", "stale"));

  ASSERT_TRUE(elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started));
  EXPECT_FALSE(fs::exists(target / "Contents" / "old-only"));
  EXPECT_TRUE(fs::exists(target / "Contents" / "Info.plist"));
  EXPECT_FALSE(fs::exists(root / "Foo.ofx.bundle.vlr-backup"));
}

// The privileged copy keeps a bundle's links as links, and neither the
// change of owner and mode after it, nor replacing or removing the bundle,
// follows one: even a link leading out of the bundle (the installer refuses
// such bundles before they get here) changes nothing where it leads.
TEST_F(Placement, LinksArePlacedAsLinksAndNeverFollowed) {
  const fs::path outside = dir / "outside";
  ASSERT_TRUE(test::write_file(outside / "file", "theirs"));
  ASSERT_EQ(::chmod((outside / "file").c_str(), 0600), 0);
  // Where the script changes owners, what the links lead to belongs to
  // another account.
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((outside / "file").c_str(), owner, owner), 0);
  }
  fs::create_symlink("Foo.ofx", staged / "Contents" / "Linux-x86-64" / "Foo.ofx.1");
  fs::create_directory_symlink("Linux-x86-64", staged / "Contents" / "Current");
  fs::create_symlink(outside / "file", staged / "Contents" / "out-file");
  fs::create_directory_symlink(outside, staged / "Contents" / "out-folder");

  // The second round replaces the first bundle.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started));
    EXPECT_EQ(fs::read_symlink(target / "Contents" / "Linux-x86-64" / "Foo.ofx.1"), "Foo.ofx");
    EXPECT_EQ(test::read_file(target / "Contents" / "Linux-x86-64" / "Foo.ofx.1"), "new code");
    EXPECT_EQ(fs::read_symlink(target / "Contents" / "Current"), "Linux-x86-64");
    EXPECT_EQ(fs::read_symlink(target / "Contents" / "out-file"), outside / "file");
    EXPECT_EQ(fs::read_symlink(target / "Contents" / "out-folder"), outside);
    test::expect_placed_as_root(target);
  }
  ASSERT_TRUE(elevation::linux::uninstall(root, "Foo.ofx.bundle", on_started));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

  struct stat st {};
  ASSERT_EQ(::lstat((outside / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(test::read_file(outside / "file"), "theirs");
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

using test::wait_until;

// Lets privileged commands start again at the end of a test that stopped
// them.
struct ResumePrompts {
  ~ResumePrompts() { elevation::resume_prompts(); }
};

// How an install fails when the program ends while its prompt is open.
constexpr const char* kClosedAtThePrompt =
    "The plugin could not be installed: The administrator prompt was cancelled: "
    "The application was closed while the prompt was open";

TEST_F(Placement, AtTheEndOfTheProgramAPromptStillOpenIsEndedAndALaterApprovalPlacesNothing) {
  // The agent opens the script, notes its process ids and holds the prompt
  // until the test answers it; then it runs the script it opened, as an
  // approved pkexec that can no longer be stopped would.
  const fs::path pids = dir / "agent.pids", answer = dir / "answer", status = dir / "status";
  const fs::path script_err = dir / "script.err";
  agent.set("BEFORE", "exec 3< \"$2\"; echo $PPID > '" + pids.string() + "'; i=0; while [ ! -e '" +
                          answer.string() + "' ]; do sleep 0.05; i=$((i+1)); [ $i -lt 2400 ] || exit 1; done; " +
                          "shift 2; /bin/sh /dev/fd/3 \"$@\" 2> '" + script_err.string() + "'; echo $? > '" +
                          status.string() + "'");
  ResumePrompts resume;
  base::Status placed;
  std::thread run([&] { placed = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started); });
  pid_t prompt = 0;
  const bool asked = wait_until([&] {
    std::ifstream in(pids);
    return static_cast<bool>(in >> prompt);
  });
  if (asked) elevation::stop_prompts();
  run.join();
  ASSERT_TRUE(asked) << "the agent was never asked";

  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(), kClosedAtThePrompt);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(tmp_is_empty()) << "working folder left behind";
  EXPECT_NE(::kill(prompt, 0), 0) << "the agent's process " << prompt << " was neither ended nor waited for";

  // The approval comes now: the script stops at its first command, the
  // marker's creation, and changes nothing.
  ASSERT_TRUE(test::write_file(answer, ""));
  ASSERT_TRUE(wait_until([&] { return test::read_file(status).ends_with('\n'); }));
  EXPECT_NE(test::read_file(status), "0\n");
  EXPECT_THAT(test::read_file(script_err), ::testing::HasSubstr("started"));
  EXPECT_FALSE(fs::exists(root));

  // Nothing asks for approval any more.
  auto late_install = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(late_install);
  EXPECT_EQ(late_install.error().to_string(), "The plugin could not be installed: The application is closing");
  auto late_removal = elevation::linux::uninstall(root, "Foo.ofx.bundle", on_started);
  ASSERT_FALSE(late_removal);
  EXPECT_EQ(late_removal.error().to_string(), "The plugin could not be removed: The application is closing");
  EXPECT_EQ(agent.calls().size(), 1u);
  EXPECT_TRUE(tmp_is_empty());
}

// An approval that comes as the program ends, too late for pkexec to be
// stopped: pkexec, root by then, no longer takes the program's signals (they
// are refused here as the system refuses them) and runs the script, which it
// opened before the quit or opens only after it (as pkexec does, /bin/sh
// <script>). Until it has ended, the working folder stays the user's, so
// that no other account can take its name, which pkexec's command line
// shows, and put a script of its own there; the script itself is gone, and
// neither run changes anything.
TEST_F(Placement, AnApprovalTooLateToBeStoppedFindsTheFolderStillTheUsersAndPlacesNothing) {
  struct Case {
    std::string name;
    std::string open_early;  // agent code run before the prompt
    std::string run;         // how the approved agent runs the script
  };
  const Case cases[] = {
      {"the script opened before the quit", "exec 3< \"$2\"", "/bin/sh /dev/fd/3 \"$@\""},
      {"the script opened after the quit", ":", "/bin/sh \"$script\" \"$@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir / ("case-" + std::to_string(&c - cases));
    const fs::path pids = here / "agent.pids", answer = here / "answer", status = here / "status";
    const fs::path script_err = here / "script.err", taken = here / "taken";
    fs::create_directories(here);
    // The agent notes its process ids and holds the prompt until the test
    // answers it; then it runs the script as an approved pkexec would.
    agent.set("BEFORE", c.open_early + "; echo $PPID $$ > '" + pids.string() + "'; i=0; while [ ! -e '" +
                            answer.string() + "' ]; do sleep 0.05; i=$((i+1)); [ $i -lt 2400 ] || exit 1; done; " +
                            "script=$2; shift 2; " + c.run + " 2> '" + script_err.string() + "'; echo $? > '" +
                            status.string() + "'; exit 1");
    ResumePrompts resume;
    struct Unrefuse {
      ~Unrefuse() { signal_faults::refused = 0; }
    } unrefuse;
    base::Status placed;
    std::atomic<bool> returned{false};
    std::thread run([&] {
      placed = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started);
      returned = true;
    });
    pid_t prompt = 0;
    const bool asked = wait_until([&] {
      std::ifstream in(pids);
      return static_cast<bool>(in >> prompt);
    });
    const auto calls = agent.calls();
    const fs::path script = calls.empty() || calls.back().size() < 2 ? fs::path() : fs::path(calls.back()[1]);
    const fs::path work = script.parent_path();
    if (asked) {
      signal_faults::refused = prompt;
      elevation::stop_prompts();
    }
    // The quit has been handled once the script is gone.
    const bool handled = asked && wait_until([&] { return !fs::exists(script); });
    struct stat st {};
    const bool folder_kept = handled && ::lstat(work.c_str(), &st) == 0;
    // Another account that took the folder's name now would have root run a
    // script of its own.
    const bool name_taken = handled && ::mkdir(work.c_str(), 0777) == 0;
    if (name_taken) {
      EXPECT_TRUE(test::write_file(work / "install.sh", "touch '" + taken.string() + "'\n"));
    }
    const bool returned_early = returned;
    EXPECT_TRUE(test::write_file(answer, ""));
    run.join();
    signal_faults::refused = 0;
    ASSERT_TRUE(asked) << "the agent was never asked";
    ASSERT_TRUE(handled) << "the script was never taken away";

    EXPECT_FALSE(returned_early) << "the run ended before its pkexec";
    EXPECT_TRUE(folder_kept) << "the working folder went while pkexec still ran";
    EXPECT_FALSE(name_taken) << "another account could take the working folder's name";
    if (folder_kept) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << (st.st_mode & 07777);
    }

    // The approved run stopped before it changed anything.
    ASSERT_TRUE(wait_until([&] { return test::read_file(status).ends_with('\n'); }));
    EXPECT_NE(test::read_file(status), "0\n");
    EXPECT_THAT(test::read_file(script_err), ::testing::HasSubstr(c.open_early == ":" ? "install.sh" : "started"));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(taken)) << "root ran the other account's script";
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().to_string(), kClosedAtThePrompt);
    EXPECT_EQ(started, 0);
    // Once pkexec has ended, and been waited for, the folder goes.
    EXPECT_TRUE(tmp_is_empty()) << "working folder left behind";
    EXPECT_NE(::kill(prompt, 0), 0) << "the agent's process " << prompt << " was not waited for";
    fs::remove_all(root);
    fs::remove_all(tmp);
    fs::create_directories(tmp);
  }
}

// The stand-in agent's gate (FAKE_PKEXEC_GATE), as the journeys hold their
// prompts with it: a stand-in ended by the program at its quit while it
// waits there leaves nothing running.
TEST_F(Placement, AStandInEndedWhileItWaitsAtItsGateLeavesNothingRunning) {
  test::ProcessMark mark;
  const fs::path gate = dir / "gate";
  fs::create_directories(gate);
  agent.set("GATE", gate.string());
  ResumePrompts resume;
  base::Status placed;
  std::thread run([&] { placed = elevation::linux::install(staged, root, "Foo.ofx.bundle", on_started); });
  // The stand-in waits once its FIFO has a reader; the writer opened here
  // keeps it waiting until the end of the test.
  platform::UniqueFd writer;
  const bool waiting = wait_until([&] {
    for (const auto& fifo : fs::directory_iterator(gate)) {
      writer = platform::UniqueFd(::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer.get() >= 0) return true;
    }
    return false;
  });
  elevation::stop_prompts();
  run.join();
  const std::vector<std::string> left = mark.still_running();
  writer = platform::UniqueFd();  // whatever still waits there goes on
  ASSERT_TRUE(waiting) << "the stand-in never waited at its gate";
  EXPECT_THAT(left, ::testing::IsEmpty());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(), kClosedAtThePrompt);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Placement, SameBundlePathRunsOneAtATime) {
  std::ifstream probe("/proc/thread-self/syscall");
  if (!probe) GTEST_SKIP() << "the kernel does not show what a thread waits on";
  // Each run notes its arrival inside the agent, then waits at a gate that
  // the test opens. The second run is started once the first is inside; the
  // two overlap when the second arrives before the gate opens.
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
  // The second run waits on a lock before the agent (which is how it waits
  // for the first), or arrives (the runs overlap).
  const bool second_seen = first_in && wait_until([&] {
    return arrived() == 2 || (second != 0 && waits_on_a_futex(second));
  });
  // The first run stays inside for a moment more while the second still
  // waits: a lock that gives up after a while lets the second go on to the
  // agent meanwhile. Should the second thread have left its wait when the
  // moment ends, it is followed until it arrives (the lock let it go) or
  // waits again (a wait that woke early and found the lock still taken):
  // however fast the machine, a lock that gave up within the moment is
  // caught, and one that holds is never taken for an overlap.
  const auto moment_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const bool watched = second_seen && wait_until([&] {
    if (arrived() == 2) return true;
    return std::chrono::steady_clock::now() >= moment_end && waits_on_a_futex(second);
  });
  const bool overlapped = arrived() == 2;
  ASSERT_TRUE(test::write_file(gate, ""));
  a.join();
  b.join();
  EXPECT_TRUE(first_in) << "the first run never reached the agent";
  EXPECT_TRUE(second_seen) << "the second run neither reached the agent nor waited for the first";
  EXPECT_TRUE(watched) << "the second run neither reached the agent nor went back to waiting";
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
}  // namespace elevation_test
