#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/files.hpp"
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
  // A file with no end stops at the limit too.
  EXPECT_EQ(platform::read_text_file("/dev/zero", 1 << 20).error().to_string(), "the file exceeds the limit of 1 MiB");
  // Other failures read as without a limit.
  EXPECT_EQ(platform::read_text_file(tmp / "dir", 100).error().to_string(), "Is a directory");
  EXPECT_EQ(platform::read_text_file(tmp / "none", 100).error().to_string(), "No such file or directory");
}

TEST(Files, ReadRegularFileRefusesWhatIsNotAPlainFileWithoutBlocking) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "small", "abc"));
  ASSERT_TRUE(test::write_file(tmp / "big", std::string(101, 'x')));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "small", tmp / "link");
  fs::create_directory(tmp / "dir");

  EXPECT_EQ(platform::read_regular_file(tmp / "small", 100).value(), "abc");
  EXPECT_EQ(platform::read_regular_file(tmp / "link", 100).value(), "abc");
  EXPECT_EQ(platform::read_regular_file(tmp / "big", 100).error().to_string(), "File too large");
  EXPECT_EQ(platform::read_regular_file(tmp / "fifo", 100).error().to_string(), "Not a regular file");
  EXPECT_EQ(platform::read_regular_file(tmp / "zero", 100).error().to_string(), "Not a regular file");
  EXPECT_EQ(platform::read_regular_file(tmp / "dir", 100).error().to_string(), "Not a regular file");
  EXPECT_FALSE(platform::read_regular_file(tmp / "none", 100));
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

TEST(Files, DisplayPathShowsBadBytesAsReplacementCharacters) {
  EXPECT_EQ(platform::display_path("/a/b\xFF"), "/a/b\xEF\xBF\xBD");
  EXPECT_EQ(platform::display_path("/Vellmoor Plugins/é"), "/Vellmoor Plugins/é");
}

}  // namespace
