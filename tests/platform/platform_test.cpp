/*
 * Tests for the platform layer: host matching, the file readers, folder creation, atomic writes,
 * the per-file lock and path display. Each test works in its own test::TempDir, and most compare
 * errors by their text, which for system failures is the C library's message for the errno. The
 * fsync tests swap the sync function through platform::test_hooks::replace_sync with an RAII
 * helper that puts the previous one back when destroyed; the hook is a plain function pointer, so
 * each helper keeps its settings in static fields and only one can be in force at a time.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/own_dir.hpp"
#include "platform/system.hpp"
#include "support/scoped_umask.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The platform name matches "linux" in any ASCII case, but the arch must be one of "x86_64", "any"
// or "universal", with spaces and aliases such as "amd64" or "x86-64" refused.
TEST(HostRule, MatchesLinuxX86_64WithAsciiCapitalsFolded) {
  struct Case {
    const char* platform;
    const char* arch;
    bool matches;
  };
  // "lınux" has a non-ASCII dotless i, which ASCII-only folding leaves unmatched, so it fails
  // where "LINUX" passes.
  const Case cases[] = {
      {"linux", "x86_64", true},     {"Linux", "X86_64", true},  {"LINUX", "Universal", true},
      {"linux", "any", true},        {"linux", "ANY", true},     {"linux", "amd64", false},
      {"linux", "arm64", false},     {"linux", "x64", false},    {"linux", "", false},
      {"linux ", "x86_64", false},   {"linux", " x86_64", false}, {"windows", "any", false},
      {"", "any", false},            {"lınux", "any", false},   {"linux", "x86-64", false},
  };
  // The platform and arch are streamed so that a failing row can be told apart from the others.
  for (const auto& c : cases)
    EXPECT_EQ(platform::package_matches_host(c.platform, c.arch), c.matches) << c.platform << "/" << c.arch;
}

// "h\xC3\xA9" is a valid two-byte UTF-8 sequence; "\xFF" can never occur in UTF-8, so the second
// file is refused.
TEST(Files, ReadTextFileNeedsAReadableUtf8File) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "ok", "h\xC3\xA9"));
  ASSERT_TRUE(test::write_file(tmp / "bad", "h\xFF"));
  fs::create_directory(tmp / "dir");
  EXPECT_EQ(platform::read_text_file(tmp / "ok").value(), "h\xC3\xA9");
  EXPECT_EQ(platform::read_text_file(tmp / "bad").error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(platform::read_text_file(tmp / "dir").error().to_string(), "Is a directory");
  EXPECT_EQ(platform::read_text_file(tmp / "none").error().to_string(), "No such file or directory");
  // The path runs through a regular file ("ok"), which gives ENOTDIR rather than ENOENT.
  EXPECT_EQ(platform::read_text_file(tmp / "ok" / "x").error().to_string(), "Not a directory");
}

// The limit is inclusive: 100 bytes pass a limit of 100, and 101 bytes fail it but pass 1 << 20.
TEST(Files, ReadTextFileWithALimitReadsNoFurther) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "full", std::string(100, 'x')));
  ASSERT_TRUE(test::write_file(tmp / "over", std::string(101, 'x')));
  fs::create_directory(tmp / "dir");
  EXPECT_EQ(platform::read_text_file(tmp / "full", 100).value(), std::string(100, 'x'));
  EXPECT_EQ(platform::read_text_file(tmp / "over", 100).error().to_string(), "the file exceeds the limit of 100 bytes");
  EXPECT_EQ(platform::read_text_file(tmp / "over", 1 << 20).value(), std::string(101, 'x'));
  // Other failures read as without a limit.
  EXPECT_EQ(platform::read_text_file(tmp / "dir", 100).error().to_string(), "Is a directory");
  EXPECT_EQ(platform::read_text_file(tmp / "none", 100).error().to_string(), "No such file or directory");
}

// The "zero" symlink leads to a character device and "link" to a regular file: links are followed,
// and the type is judged on the target.
TEST(Files, ReadersRefuseWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "small", "abc"));
  ASSERT_TRUE(test::write_file(tmp / "big", std::string(101, 'x')));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "small", tmp / "link");
  fs::create_directory(tmp / "dir");
  using Read = base::Result<std::string> (*)(const fs::path&);
  const std::pair<const char*, Read> readers[] = {
      {"regular", [](const fs::path& p) { return platform::read_regular_file(p, 100); }},
      {"text", [](const fs::path& p) { return platform::read_text_file(p); }},
      {"capped text", [](const fs::path& p) { return platform::read_text_file(p, 100); }},
  };
  struct Case {
    fs::path path;
    const char* outcome;  // the content, or the error after "!"
  };
  const Case cases[] = {
      {tmp / "small", "abc"},
      {tmp / "link", "abc"},
      {tmp / "fifo", "!Not a regular file"},
      {tmp / "zero", "!Not a regular file"},
      {"/dev/null", "!Not a regular file"},
      {tmp / "dir", "!Is a directory"},
      {tmp / "none", "!No such file or directory"},
  };
  // Every reader meets every case: 3 readers by 7 paths gives 21 reads.
  for (const auto& [reader, read] : readers)
    for (const Case& c : cases) {
      base::Result<std::string> got;
      // The read runs inside test::returns_before_a_writer_comes on the fifo, so a reader that
      // blocked waiting for a writer fails here, as the message says.
      ASSERT_TRUE(test::returns_before_a_writer_comes(tmp / "fifo", [&] { got = read(c.path); }))
          << reader << " reader of " << c.path << " waited for a writer";
      // Folds the result into one string, the content or "!" followed by the error, to match the
      // outcome column.
      EXPECT_EQ(got ? *got : "!" + got.error().to_string(), c.outcome) << reader << " reader of " << c.path;
    }

  EXPECT_EQ(platform::read_regular_file(tmp / "big", 100).error().to_string(), "File too large");
  // A third argument replaces the default "File too large" text.
  EXPECT_EQ(platform::read_regular_file(tmp / "big", 100, "more than 100 bytes").error().to_string(),
            "more than 100 bytes");
  // At a limit of 101 the same 101-byte file is read whole, so here too the limit is inclusive.
  EXPECT_EQ(platform::read_regular_file(tmp / "big", 101).value(), std::string(101, 'x'));
}

// What is not a regular file is refused without being opened: opening a
// device can do something. The watch sees every open in the folder.
TEST(Files, ReadersLookAtAFileBeforeOpeningIt) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "small", "abc"));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");
  // The inotify descriptor is non-blocking so that opened() drains the pending events and stops
  // when read fails with EAGAIN, rather than waiting for more.
  const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), tmp.path().c_str(), IN_OPEN), 0);
  auto opened = [&] {
    std::vector<std::string> names;
    // The buffer is aligned so that its bytes can be viewed as inotify_event records.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // A watch on a folder names the child in each event; len is zero only for events on the
        // folder itself.
        names.emplace_back(event->len ? event->name : "");
        // Each record is the header plus len bytes of name, its terminator and padding included,
        // so this steps to the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return names;
  };
  EXPECT_EQ(platform::read_regular_file(tmp / "fifo", 100).error().to_string(), "Not a regular file");
  EXPECT_EQ(platform::read_regular_file(tmp / "dir", 100).error().to_string(), "Is a directory");
  // Neither the fifo nor the directory was opened, so no event arrived.
  EXPECT_EQ(opened(), std::vector<std::string>{});
  EXPECT_EQ(platform::read_regular_file(tmp / "small", 100).value(), "abc");
  // opened() consumes what it reads, so only the open since the previous call shows up.
  EXPECT_EQ(opened(), std::vector<std::string>{"small"});
}

// Each folder it makes is the user's alone whatever the umask; one that
// exists is left as it is.
TEST(Files, CreateDirAllMakesEveryMissingFolder) {
  test::TempDir tmp;
  // With umask 0 the modes show what is requested: mkdir gives "a" 0775, while create_dir_all
  // gives the folders it makes 0700.
  test::ScopedUmask umask(0);
  auto mode = [&](const char* folder) { return test::mode_of(tmp / folder); };
  ASSERT_EQ(::mkdir((tmp / "a").c_str(), 0775), 0);
  EXPECT_TRUE(platform::create_dir_all(tmp / "a/b/c"));
  EXPECT_EQ(mode("a"), 0775u);
  EXPECT_EQ(mode("a/b"), 0700u);
  EXPECT_EQ(mode("a/b/c"), 0700u);
  // An existing folder keeps a mode of 0777 after the second call: modes are set only on folders
  // that are made.
  ASSERT_EQ(::chmod((tmp / "a/b/c").c_str(), 0777), 0);
  EXPECT_TRUE(platform::create_dir_all(tmp / "a/b/c"));
  EXPECT_EQ(mode("a/b/c"), 0777u);
  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  // A regular file in the middle of the path gives ENOTDIR; a target that is itself a file gives
  // EEXIST.
  EXPECT_EQ(platform::create_dir_all(tmp / "file/sub").error().to_string(), "Not a directory");
  EXPECT_EQ(platform::create_dir_all(tmp / "file").error().to_string(), "File exists");
}

// The file is the user's alone whatever the umask, also when an older one
// was open to others.
TEST(Files, AtomicWriteReplacesTheFileAndLeavesNothingBehind) {
  test::TempDir tmp;
  // Even with umask 0 the new file comes out 0600.
  test::ScopedUmask umask(0);
  const fs::path file = tmp / "settings.json";
  auto mode = [&] { return test::mode_of(file); };
  ASSERT_TRUE(platform::write_file_atomic(file, "first"));
  EXPECT_EQ(test::read_file(file), "first");
  EXPECT_EQ(mode(), 0600u);
  ::chmod(file.c_str(), 0664);
  // The content is written by its length, so the embedded NUL and all 7 bytes survive.
  ASSERT_TRUE(platform::write_file_atomic(file, std::string_view("second\0", 7)));
  EXPECT_EQ(test::read_file(file), std::string("second\0", 7));
  EXPECT_EQ(mode(), 0600u);
  // The temporary file is gone, and write_file_atomic by itself leaves no lock file beside the
  // target.
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(Files, AtomicWriteFailuresLeaveTheOldContentAndNoTemporaryFile) {
  test::TempDir tmp;
  fs::create_directory(tmp / "dir");
  ASSERT_TRUE(test::write_file(tmp / "dir/inner", "keep"));
  // A directory as target fails with EISDIR and leaves its content as it was.
  EXPECT_EQ(platform::write_file_atomic(tmp / "dir", "x").error().to_string(), "Is a directory");
  EXPECT_EQ(test::read_file(tmp / "dir/inner"), "keep");
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"dir"});

  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  // Both the folder checks fail before any temporary file can be made.
  EXPECT_EQ(platform::write_file_atomic(tmp / "file/child", "x").error().to_string(), "Not a directory");
  EXPECT_EQ(platform::write_file_atomic(tmp / "missing/child", "x").error().to_string(), "No such file or directory");
}

// 8 threads each write 20 times 10000 copies of their own letter to one file; a mixed or short
// result would mean two writes interleaved.
TEST(Files, ConcurrentAtomicWritesEachLeaveOneWholeVersion) {
  test::TempDir tmp;
  const fs::path file = tmp / "state.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string content(10000, static_cast<char>('a' + t));
      // An ASSERT in this void lambda returns only from the lambda, so the thread stops and the
      // test is marked failed.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::write_file_atomic(file, content));
    });
  for (auto& t : threads) t.join();
  std::string final = test::read_file(file);
  ASSERT_EQ(final.size(), 10000u);
  EXPECT_EQ(final, std::string(10000, final[0]));
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

// Makes fsync fail with `err` on folders (or on files) until destroyed.
class FailingSync {
 public:
  // The settings go into static fields because the sync hook gets no context beyond the
  // descriptor.
  FailingSync(bool on_folders, int err) {
    on_folders_ = on_folders;
    err_ = err;
    previous_ = platform::test_hooks::replace_sync(&sync);
  }
  ~FailingSync() { platform::test_hooks::replace_sync(previous_); }

 private:
  // When fstat fails, -1 is returned with fstat's errno left in place.
  static int sync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    // Descriptors of the other kind (files when folders fail, and the other way) get the real
    // fsync.
    if (S_ISDIR(st.st_mode) != on_folders_) return ::fsync(fd);
    errno = err_;
    return -1;
  }
  static inline bool on_folders_ = false;
  static inline int err_ = 0;
  platform::test_hooks::SyncFunction previous_;
};

TEST(Files, AtomicWriteReportsFailedFlushesOfTheFileAndOfTheFolder) {
  struct Case {
    bool on_folders;
    int err;
    const char* error;  // empty: the write succeeds
    const char* content_after;
  };
  const Case cases[] = {
      {false, EIO, "Input/output error", "old"},  // before the rename: the old content stays
      {true, EIO, "Input/output error", "new"},   // after the rename: in place, but maybe not on disk
      {true, ENOSPC, "No space left on device", "new"},
      {true, EINVAL, "", "new"},  // a file system that cannot flush folders
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path file = tmp / "install-state.json";
    ASSERT_TRUE(test::write_file(file, "old"));
    // The helper lives only inside this lambda, so the real sync is back before the checks below
    // run.
    auto written = [&] {
      FailingSync failing(c.on_folders, c.err);
      return platform::write_file_atomic(file, "new");
    }();
    if (*c.error) {
      ASSERT_FALSE(written) << c.error;
      EXPECT_EQ(written.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(written) << written.error().to_string();
    }
    EXPECT_EQ(test::read_file(file), c.content_after) << c.error;
    // Whether the write failed or not, no temporary file is left behind.
    EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"install-state.json"}) << c.error;
  }
}

// A temporary file goes only when its name says it is one of this file's
// and it has not been written to for a day, whatever process its name
// holds: a writer in another process namespace (a container sharing the
// data folder, killed there) leaves an id that may well run here, pid 1
// always does. A recent one stays, whatever its process, since a writer
// that holds no lock may be at work on it.
TEST(FileLock, TakingItRemovesOnlyTemporaryFilesNoLiveWriterOwns) {
  test::TempDir tmp;
  const fs::path file = tmp / "settings.json";
  // The id of a process that does not exist, used where a live id would change nothing.
  const std::string gone = std::to_string(test::NO_SUCH_PROCESS);
  // Twice the stale age is well past it, so only the name decides these cases.
  const auto stale = 2 * platform::STALE_TEMP_AGE;
  const auto hour = std::chrono::hours(1);
  struct Case {
    std::string name;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const Case cases[] = {
      {test::store_temp_name("settings.json", test::NO_SUCH_PROCESS), stale, true},
      {".settings.json.tmp-" + gone + "-789-4294967295", platform::STALE_TEMP_AGE + hour, true},
      {".settings.json.tmp-0-1-2", stale, true},                       // no process has id 0
      {".settings.json.tmp-99999999999999999999-1-2", stale, true},    // nor one this large
      // Processes that run here: the ids mean nothing once the file is a day old.
      {test::store_temp_name("settings.json", 1), stale, true},
      {test::store_temp_name("settings.json", ::getpid()), stale, true},
      {test::store_temp_name("settings.json", ::getppid()), platform::STALE_TEMP_AGE + hour, true},
      // Recent: maybe a writer at work, here or in another namespace.
      {".settings.json.tmp-" + gone + "-1-1", std::chrono::seconds(0), false},
      {".settings.json.tmp-" + gone + "-1-2", platform::STALE_TEMP_AGE - hour, false},
      {".settings.json.tmp-" + gone + "-1-3", -hour, false},  // the file system's clock is ahead
      {".settings.json.tmp-1-1-4", platform::STALE_TEMP_AGE - hour, false},
      {".settings.json.tmp-" + std::to_string(::getpid()) + "-1-5", std::chrono::seconds(0), false},
      // Not temporary files of settings.json.
      {".settings.json.lock", stale, false},
      {".settings.json.tmp-", stale, false},
      {".settings.json.tmp-" + gone + "-2", stale, false},
      {".settings.json.tmp-" + gone + "-2-3-4", stale, false},
      {".settings.json.tmp-" + gone + "-2-x", stale, false},
      {".settings.json.tmp--" + gone + "-2-3", stale, false},
      {".settings.json.tmp-" + gone + "-2-3~", stale, false},
      {".settings.jsonx.tmp-" + gone + "-2-3", stale, false},
      {".activity-log.json.tmp-" + gone + "-2-3", stale, false},
      {"settings.json", stale, false},
      {"settings.json.tmp-" + gone + "-2-3", stale, false},
      {".xsettings.json.tmp-" + gone + "-2-3", stale, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::write_file(tmp / c.name, "content"));
    ASSERT_TRUE(test::set_file_age(tmp / c.name, c.age)) << c.name;
  }
  // Only files are removed: a folder with a matching name and a stale age stays, along with its
  // content.
  const fs::path folder = tmp / (".settings.json.tmp-" + gone + "-5-5");  // not a file: stays
  ASSERT_TRUE(test::write_file(folder / "inner", "content"));
  ASSERT_TRUE(test::set_file_age(folder, stale));
  {
    // Taking the lock is what sweeps the temporary files, so the check runs while the lock is
    // held.
    auto lock = platform::FileLock::acquire(file);
    ASSERT_TRUE(lock) << lock.error().to_string();
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(tmp / c.name), c.removed) << c.name;
  }
  EXPECT_EQ(test::read_file(folder / "inner"), "content");
  EXPECT_TRUE(fs::exists(tmp / ".settings.json.lock"));  // never removed
}

// Stands in for fsync: before a file (not a folder) is flushed, another
// writer takes the lock of `file_`, as happens when the writer at work holds
// none (an older copy of the program, or a file system without locks).
class LockTakenMidWrite {
 public:
  // Static fields again, for the hook has no context; taken_ is reset so that an earlier run
  // cannot leak into this one.
  explicit LockTakenMidWrite(fs::path file) {
    file_ = std::move(file);
    taken_ = false;
    previous_ = platform::test_hooks::replace_sync(&sync);
  }
  ~LockTakenMidWrite() { platform::test_hooks::replace_sync(previous_); }
  bool taken() const { return taken_; }

 private:
  static int sync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    // Only the file's flush comes before the rename, so the lock is taken while the temporary file
    // is still present and recent.
    if (!S_ISDIR(st.st_mode)) taken_ = platform::FileLock::acquire(file_).has_value();
    return ::fsync(fd);
  }
  static inline fs::path file_;
  static inline bool taken_ = false;
  platform::test_hooks::SyncFunction previous_;
};

// The sweep leaves the recent temporary file, so the rename that follows still succeeds and "new"
// lands.
TEST(FileLock, TakingItLeavesTheTemporaryFileOfAWriteUnderWay) {
  test::TempDir tmp;
  const fs::path file = tmp / "settings.json";
  ASSERT_TRUE(test::write_file(file, "old"));
  {
    LockTakenMidWrite other_writer(file);
    auto written = platform::write_file_atomic(file, "new");
    EXPECT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(other_writer.taken());
  }
  EXPECT_EQ(test::read_file(file), "new");
  // The lock file is the one made by the other writer's acquire.
  EXPECT_EQ(test::names_in(tmp.path()), (std::vector<std::string>{".settings.json.lock", "settings.json"}));
}

TEST(FileLock, ASecondHolderWaitsForTheFirstAndEachFileHasItsOwnLock) {
  test::TempDir tmp;
  // The optional lets the test release the first lock at a moment of its own choosing through
  // reset().
  std::optional<platform::FileLock> first(platform::FileLock::acquire(tmp / "state.json").value());
  EXPECT_TRUE(fs::exists(tmp / ".state.json.lock"));
  // The lock on the other file is released as soon as its temporary is dropped, and it never waits
  // on "state.json".
  ASSERT_TRUE(platform::FileLock::acquire(tmp / "other.json"));  // another file: no waiting

  std::atomic<bool> released{false}, second_held{false};
  std::thread second([&] {
    auto lock = platform::FileLock::acquire(tmp / "state.json");  // a descriptor of its own
    second_held = true;
    EXPECT_TRUE(lock);
    EXPECT_TRUE(released) << "the second holder did not wait";
  });
  // After 200 ms the second thread must still be blocked in acquire.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);
  // released is set before the reset, so the second thread can only see it true once the first
  // lock is gone.
  released = true;
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
}

TEST(FileLock, FailsWhenTheLockFileCannotBeMade) {
  test::TempDir tmp;
  // The lock file is made in the file's folder, and a missing folder is not created, so this fails
  // with ENOENT.
  EXPECT_EQ(platform::FileLock::acquire(tmp / "missing/state.json").error().to_string(), "No such file or directory");
  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  EXPECT_EQ(platform::FileLock::acquire(tmp / "file/state.json").error().to_string(), "Not a directory");
}

TEST(Files, DisplayPathShowsBadBytesAsReplacementCharacters) {
  // The invalid byte \xFF becomes U+FFFD, encoded as EF BF BD, while valid UTF-8 such as "é" and
  // spaces pass unchanged.
  EXPECT_EQ(platform::display_path("/a/b\xFF"), "/a/b\xEF\xBF\xBD");
  EXPECT_EQ(platform::display_path("/Vellmoor Plugins/é"), "/Vellmoor Plugins/é");
}

}  // namespace
