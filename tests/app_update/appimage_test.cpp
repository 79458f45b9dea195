#include "app_update/appimage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_update/tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app_update::remove_update_leftovers;
using app_update::replace_appimage;

class AppImageReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::write_file(app, old_program));
    fs::permissions(app, fs::perms(0750), fs::perm_options::replace);
  }

  // The folder holds the AppImage and nothing else.
  void expect_only_app() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Vellmoor_Plugins.AppImage"});
  }
  std::string answer(const std::string& package, const fs::path& at) {
    auto r = replace_appimage(at, package);
    return r ? "replaced" : r.error().to_string();
  }
  std::string answer(const std::string& package) { return answer(package, app); }

  test::TempDir dir;
  fs::path app = dir / "Vellmoor_Plugins.AppImage";
  std::string old_program = test::fake_elf("old release");
};

TEST_F(AppImageReplacement, ElfPackageReplacesTheFileAndKeepsItsMode) {
  std::string release = test::fake_elf("new release");
  EXPECT_EQ(answer(release), "replaced");
  EXPECT_EQ(test::read_file(app), release);
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0750));
  expect_only_app();
}

TEST_F(AppImageReplacement, SymbolicLinkKeepsPointingAtTheReplacedFile) {
  fs::path link = dir / "link" / "vellmoor";
  fs::create_directories(link.parent_path());
  fs::create_symlink(app, link);
  std::string release = test::fake_elf("new release");
  EXPECT_EQ(answer(release, link), "replaced");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(app), release);
}

TEST_F(AppImageReplacement, CompressedPackageGivesItsFirstAppImageEntry) {
  std::string release = test::fake_elf("from the archive");
  std::string package = test::make_tar_gz({{"README", "read me"},
                                            {"folder.AppImage/", ""},
                                            {"Vellmoor_Plugins-0.6.0.AppImage", release},
                                            {"second.AppImage", test::fake_elf("second")}});
  EXPECT_EQ(answer(package), "replaced");
  EXPECT_EQ(test::read_file(app), release);
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0750));
  expect_only_app();
}

TEST_F(AppImageReplacement, RefusalsLeaveTheOriginalInPlace) {
  struct Case {
    std::string name;
    std::string package;
    std::string expected;
  };
  const Case cases[] = {
      {"a shell script", "#!/bin/sh\necho hi\n", "invalid updater binary format"},
      {"an ELF header shorter than 53 bytes", std::string("\x7f" "ELF") + std::string(48, '\0'),
       "invalid updater binary format"},
      {"a zip archive", "PK\x03\x04" + std::string(60, '\0'), "invalid updater binary format"},
      {"empty", "", "invalid updater binary format"},
      {"an archive without an AppImage",
       test::make_tar_gz({{"Vellmoor_Plugins", test::fake_elf("x")}, {"notes.txt", "n"}}),
       "binary for the current target not found in the archive"},
      {"an archive with only a folder named like one", test::make_tar_gz({{"app.AppImage/", ""}}),
       "binary for the current target not found in the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.package), c.expected);
    EXPECT_EQ(test::read_file(app), old_program);
    expect_only_app();
  }
  // Gzip data that is no tar archive fails with the reader's own text.
  std::string broken = test::make_tar_gz({{"a.AppImage", test::fake_elf("x")}});
  broken.resize(broken.size() / 2);
  std::string text = answer(broken);
  EXPECT_NE(text, "replaced");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(test::read_file(app), old_program);
  expect_only_app();
}

TEST_F(AppImageReplacement, FileSystemFailuresLeaveTheOriginalInPlace) {
  // The AppImage path names a folder.
  fs::path folder = dir / "folder.AppImage";
  fs::create_directories(folder);
  EXPECT_NE(answer(test::fake_elf("new"), folder), "replaced");
  EXPECT_TRUE(fs::is_directory(folder));
  fs::remove(folder);

  // No file there at all.
  EXPECT_EQ(answer(test::fake_elf("new"), dir / "missing.AppImage"), "No such file or directory");
  expect_only_app();

  // Writing the new program fails half-way: the file-size limit of this
  // test process stops it.
  struct rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string text = answer(test::fake_elf(std::string(100000, 'x')));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text, "File too large");
  EXPECT_EQ(test::read_file(app), old_program);
  expect_only_app();
}

// What updates cut off left beside the AppImage: only the program's own
// temporary files of the user's that nobody writes go, whatever else the
// folder (which may be shared) holds.
TEST_F(AppImageReplacement, OnlyTheUsersOwnLeftoversThatNobodyWritesAreRemoved) {
  const std::string prefix = ".Vellmoor_Plugins.AppImage.update-";
  const std::string cut_off = test::fake_elf(std::string(100000, 'x'));
  struct Case {
    std::string what;
    std::string name;
    bool removed;
  };
  const std::vector<Case> files = {
      {"a cut-off update", prefix + "a1B2c3", true},
      {"another cut-off update", prefix + "ZZZZZZ", true},
      {"five characters", prefix + "a1B2c", false},
      {"seven characters", prefix + "a1B2c3d", false},
      {"a character mkostemp never uses", prefix + "a1B2-3", false},
      {"an ending of its own", prefix + "a1B2c3.part", false},
      {"another AppImage's", ".Other.AppImage.update-a1B2c3", false},
      {"not hidden", "Vellmoor_Plugins.AppImage.update-a1B2c3", false},
  };
  for (const Case& c : files) ASSERT_TRUE(test::write_file(dir / c.name, cut_off)) << c.what;
  // A file of the user's that such a name links to, a folder and a FIFO of
  // that name.
  ASSERT_TRUE(test::write_file(dir / "elsewhere" / "mine", cut_off));
  fs::create_symlink(dir / "elsewhere" / "mine", dir / (prefix + "Link01"));
  fs::create_directory(dir / (prefix + "Fold01"));
  ASSERT_EQ(::mkfifo((dir / (prefix + "Fifo01")).c_str(), 0600), 0);
  // A second copy of the program writing its own update now holds its lock.
  ASSERT_TRUE(test::write_file(dir / (prefix + "Live01"), "half"));
  const int live = ::open((dir / (prefix + "Live01")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Another account's, where one can be made (as root).
  const bool strangers = ::geteuid() == 0;
  if (strangers) {
    ASSERT_TRUE(test::write_file(dir / (prefix + "Other1"), cut_off));
    ASSERT_EQ(::chown((dir / (prefix + "Other1")).c_str(), 65534, 65534), 0);
  }

  // Reached through a link to the AppImage, as a desktop launcher may start it.
  fs::create_directories(dir / "bin");
  fs::create_symlink(app, dir / "bin" / "vellmoor");
  remove_update_leftovers(dir / "bin" / "vellmoor");
  ::close(live);

  for (const Case& c : files) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.what;
  EXPECT_TRUE(fs::is_symlink(dir / (prefix + "Link01")));
  EXPECT_EQ(test::read_file(dir / "elsewhere" / "mine"), cut_off);
  EXPECT_TRUE(fs::is_directory(dir / (prefix + "Fold01")));
  EXPECT_TRUE(fs::is_fifo(dir / (prefix + "Fifo01")));
  EXPECT_EQ(test::read_file(dir / (prefix + "Live01")), "half") << "a write in progress was removed";
  if (strangers) {
    EXPECT_TRUE(fs::exists(dir / (prefix + "Other1"))) << "another account's file was removed";
  }
  EXPECT_EQ(test::read_file(app), old_program);

  // Once nobody writes it any more, the last one goes too.
  remove_update_leftovers(app);
  EXPECT_FALSE(fs::exists(dir / (prefix + "Live01")));
}

}  // namespace
