#include "app_update/appimage.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "app_update/tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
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

}  // namespace
