#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(HostRule, MatchesLinuxX86_64WithAsciiCapitalsFolded) {
  struct Case {
    const char* platform;
    const char* arch;
    bool matches;
  };
  const Case cases[] = {
      {"linux", "x86_64", true},     {"Linux", "X86_64", true},  {"LINUX", "Universal", true},
      {"linux", "any", true},        {"linux", "ANY", true},     {"linux", "amd64", false},
      {"linux", "arm64", false},     {"linux", "x64", false},    {"linux", "", false},
      {"linux ", "x86_64", false},   {"linux", " x86_64", false}, {"windows", "any", false},
      {"", "any", false},            {"lınux", "any", false},   {"linux", "x86-64", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::package_matches_host(c.platform, c.arch), c.matches) << c.platform << "/" << c.arch;
}

TEST(Files, ReadTextFileNeedsAReadableUtf8File) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "ok", "h\xC3\xA9"));
  ASSERT_TRUE(test::write_file(tmp / "bad", "h\xFF"));
  fs::create_directory(tmp / "dir");
  EXPECT_EQ(platform::read_text_file(tmp / "ok").value(), "h\xC3\xA9");
  EXPECT_EQ(platform::read_text_file(tmp / "bad").error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(platform::read_text_file(tmp / "dir").error().to_string(), "Is a directory");
  EXPECT_EQ(platform::read_text_file(tmp / "none").error().to_string(), "No such file or directory");
  EXPECT_EQ(platform::read_text_file(tmp / "ok" / "x").error().to_string(), "Not a directory");
}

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
  for (const auto& [reader, read] : readers)
    for (const Case& c : cases) {
      base::Result<std::string> got;
      ASSERT_TRUE(test::returns_before_a_writer_comes(tmp / "fifo", [&] { got = read(c.path); }))
          << reader << " reader of " << c.path << " waited for a writer";
      EXPECT_EQ(got ? *got : "!" + got.error().to_string(), c.outcome) << reader << " reader of " << c.path;
    }

  EXPECT_EQ(platform::read_regular_file(tmp / "big", 100).error().to_string(), "File too large");
  EXPECT_EQ(platform::read_regular_file(tmp / "big", 100, "more than 100 bytes").error().to_string(),
            "more than 100 bytes");
  EXPECT_EQ(platform::read_regular_file(tmp / "big", 101).value(), std::string(101, 'x'));
}

TEST(Files, CreateDirAllMakesEveryMissingFolder) {
  test::TempDir tmp;
  EXPECT_TRUE(platform::create_dir_all(tmp / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(platform::create_dir_all(tmp / "a/b/c"));
  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  EXPECT_EQ(platform::create_dir_all(tmp / "file/sub").error().to_string(), "Not a directory");
  EXPECT_EQ(platform::create_dir_all(tmp / "file").error().to_string(), "File exists");
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, AtomicWriteReplacesTheFileAndLeavesNothingBehind) {
  test::TempDir tmp;
  const fs::path file = tmp / "settings.json";
  ASSERT_TRUE(platform::write_file_atomic(file, "first"));
  EXPECT_EQ(test::read_file(file), "first");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(platform::write_file_atomic(file, std::string_view("second\0", 7)));
  EXPECT_EQ(test::read_file(file), std::string("second\0", 7));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(Files, AtomicWriteFailuresLeaveTheOldContentAndNoTemporaryFile) {
  test::TempDir tmp;
  fs::create_directory(tmp / "dir");
  ASSERT_TRUE(test::write_file(tmp / "dir/inner", "keep"));
  EXPECT_EQ(platform::write_file_atomic(tmp / "dir", "x").error().to_string(), "Is a directory");
  EXPECT_EQ(test::read_file(tmp / "dir/inner"), "keep");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"dir"});

  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  EXPECT_EQ(platform::write_file_atomic(tmp / "file/child", "x").error().to_string(), "Not a directory");
  EXPECT_EQ(platform::write_file_atomic(tmp / "missing/child", "x").error().to_string(), "No such file or directory");
}

TEST(Files, ConcurrentAtomicWritesEachLeaveOneWholeVersion) {
  test::TempDir tmp;
  const fs::path file = tmp / "state.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string content(10000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::write_file_atomic(file, content));
    });
  for (auto& t : threads) t.join();
  std::string final = test::read_file(file);
  ASSERT_EQ(final.size(), 10000u);
  EXPECT_EQ(final, std::string(10000, final[0]));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"state.json"});
}

// Makes fsync fail with `err` on folders (or on files) until destroyed.
class FailingSync {
 public:
  FailingSync(bool on_folders, int err) {
    on_folders_ = on_folders;
    err_ = err;
    previous_ = platform::test_hooks::replace_sync(&sync);
  }
  ~FailingSync() { platform::test_hooks::replace_sync(previous_); }

 private:
  static int sync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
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
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"install-state.json"}) << c.error;
  }
}

TEST(FileLock, TakingItRemovesOnlyTheFilesTemporaryFiles) {
  test::TempDir tmp;
  const fs::path file = tmp / "settings.json";
  const std::vector<std::string> stale = {".settings.json.tmp-1-0-1", ".settings.json.tmp-123456-789-4294967295"};
  const std::vector<std::string> kept = {
      ".settings.json.lock",         ".settings.json.tmp-",           ".settings.json.tmp-1-2",
      ".settings.json.tmp-1-2-3-4",  ".settings.json.tmp-1-2-x",      ".settings.json.tmp--1-2-3",
      ".settings.json.tmp-1-2-3~",   ".settings.jsonx.tmp-1-2-3",     ".activity-log.json.tmp-1-2-3",
      "settings.json",               "settings.json.tmp-1-2-3",       ".xsettings.json.tmp-1-2-3",
  };
  for (const auto& name : stale) ASSERT_TRUE(test::write_file(tmp / name, "stale"));
  for (const auto& name : kept) ASSERT_TRUE(test::write_file(tmp / name, "kept"));
  fs::create_directory(tmp / ".settings.json.tmp-5-5-5");  // not a file: stays
  ASSERT_TRUE(test::write_file(tmp / ".settings.json.tmp-5-5-5/inner", "kept"));
  {
    auto lock = platform::FileLock::acquire(file);
    ASSERT_TRUE(lock) << lock.error().to_string();
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  }
  for (const auto& name : kept) EXPECT_EQ(test::read_file(tmp / name), "kept") << name;
  EXPECT_EQ(test::read_file(tmp / ".settings.json.tmp-5-5-5/inner"), "kept");
  EXPECT_TRUE(fs::exists(tmp / ".settings.json.lock"));  // never removed
}

TEST(FileLock, ASecondHolderWaitsForTheFirstAndEachFileHasItsOwnLock) {
  test::TempDir tmp;
  std::optional<platform::FileLock> first(platform::FileLock::acquire(tmp / "state.json").value());
  EXPECT_TRUE(fs::exists(tmp / ".state.json.lock"));
  ASSERT_TRUE(platform::FileLock::acquire(tmp / "other.json"));  // another file: no waiting

  std::atomic<bool> released{false}, second_held{false};
  std::thread second([&] {
    auto lock = platform::FileLock::acquire(tmp / "state.json");  // a descriptor of its own
    second_held = true;
    EXPECT_TRUE(lock);
    EXPECT_TRUE(released) << "the second holder did not wait";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);
  released = true;
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
}

TEST(FileLock, FailsWhenTheLockFileCannotBeMade) {
  test::TempDir tmp;
  EXPECT_EQ(platform::FileLock::acquire(tmp / "missing/state.json").error().to_string(), "No such file or directory");
  ASSERT_TRUE(test::write_file(tmp / "file", "x"));
  EXPECT_EQ(platform::FileLock::acquire(tmp / "file/state.json").error().to_string(), "Not a directory");
}

TEST(Files, DisplayPathShowsBadBytesAsReplacementCharacters) {
  EXPECT_EQ(platform::display_path("/a/b\xFF"), "/a/b\xEF\xBF\xBD");
  EXPECT_EQ(platform::display_path("/Vellmoor Plugins/é"), "/Vellmoor Plugins/é");
}

}  // namespace
