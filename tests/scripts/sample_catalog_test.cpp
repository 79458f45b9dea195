// The sample catalog's builder (examples/catalog/build.mjs), run the way the
// README and scripts/run.sh run it: the install folder it names must pass
// the folder check of the privileged placement, whatever the umask, also
// when it lies in a shared folder such as /tmp; and no other account may
// change the catalog itself.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elevation/location.hpp"
#include "models/catalog.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the builder with `args`; answers its exit code, or -1.
int build_catalog(const std::vector<std::string>& args) {
  std::vector<std::string> all = {VLR_NODE, VLR_SAMPLE_CATALOG_BUILDER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, VLR_NODE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The permission bits in octal, as ls and chmod write them, or "missing".
std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// A folder like /tmp: anyone may create entries in it, and the sticky bit
// keeps each account from removing the others'.
fs::path shared_folder(const test::TempDir& dir) {
  fs::path shared = dir / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  return shared;
}

// Every package of every manifest in the built catalog, as the folder check's
// verdict on its install folder and bundle: empty when all pass.
std::vector<std::string> folder_problems(const fs::path& catalog) {
  std::vector<std::string> problems;
  auto index = models::read_index(test::read_file(catalog / "index.json"));
  if (!index) return {"index.json: " + index.error().to_string()};
  if (index->plugins.empty()) return {"index.json lists no plugin"};
  for (const models::CatalogEntry& entry : index->plugins) {
    auto manifest = models::read_manifest(test::read_file(catalog / entry.manifest_url));
    if (!manifest) {
      problems.push_back(entry.manifest_url + ": " + manifest.error().to_string());
      continue;
    }
    for (const models::PlatformPackage& package : manifest->platforms)
      if (auto problem = elevation::privileged_location_problem(package.install_path, package.bundle_name))
        problems.push_back(package.bundle_name + ": " + *problem);
  }
  return problems;
}

struct Example {
  const char* name;
  const char* install_folder;  // below the shared folder
  bool unmanaged;              // a bundle placed by hand, as scripts/run.sh asks on its first run
};

const Example kExamples[] = {
    {"the README's by-hand example", "ofx-plugins", false},
    {"missing folders above it and a bundle placed by hand", "sample/vellmoor/plugins", true},
};

// The install folder is created with mode 755 (the program itself creates
// nothing in a shared folder, where another account could take the name
// first), and so are the folders above it that were missing and those of a
// bundle placed by hand: under umask 002 they would otherwise be writable by
// the group, which the check refuses unless it is the owner's private group.
TEST(SampleCatalog, EveryPackageInstallsIntoAFolderTheCheckAcceptsWhateverTheUmask) {
  for (const mode_t umask : {002, 022, 077}) {
    for (const Example& example : kExamples) {
      SCOPED_TRACE(testing::Message() << example.name << ", umask " << std::oct << std::setw(3) << std::setfill('0')
                                      << umask);
      test::TempDir dir;
      const fs::path shared = shared_folder(dir);
      const fs::path install = shared / example.install_folder;
      test::ScopedUmask mask(umask);
      std::vector<std::string> args = {(shared / "catalog").string(), install.string()};
      if (example.unmanaged) args.push_back("--unmanaged");
      ASSERT_EQ(build_catalog(args), 0);

      EXPECT_EQ(folder_problems(shared / "catalog"), std::vector<std::string>{});
      for (fs::path folder = install; folder != shared; folder = folder.parent_path())
        EXPECT_EQ(mode_of(folder), "755") << folder;
      if (example.unmanaged) {
        const fs::path bundle = install / "Vignette.ofx.bundle";
        for (const char* folder : {"", "Contents", "Contents/Linux-x86-64", "Contents/Resources"})
          EXPECT_EQ(mode_of(bundle / folder), "755") << folder;
        EXPECT_EQ(mode_of(bundle / "Contents/Info.plist"), "644");
        EXPECT_EQ(mode_of(bundle / "Contents/Linux-x86-64/Vignette.ofx"), "755");
      }
    }
  }
}

// The catalog's packages and digests decide what is placed as root, and a
// bundle-folder package is copied from the catalog as it is: no other
// account may change it. Every folder of the catalog, and those made above
// it, is 755 and every file 644 whatever the umask; only the plug-in binaries
// of the bundle-folder packages are 755, as in the archives.
TEST(SampleCatalog, EveryFolderOfTheCatalogIs755AndEveryFile644WhateverTheUmask) {
  for (const mode_t umask : {002, 022, 077}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << std::setw(3) << std::setfill('0') << umask);
    test::TempDir dir;
    const fs::path catalog = dir / "made/above/catalog";
    test::ScopedUmask mask(umask);
    ASSERT_EQ(build_catalog({catalog.string(), (dir / "plugins").string()}), 0);

    std::vector<std::string> wrong;
    auto expect = [&](const fs::path& path, const char* mode) {
      if (mode_of(path) != mode) wrong.push_back(path.lexically_relative(dir.path()).string() + " " + mode_of(path));
    };
    for (const char* folder : {"made", "made/above", "made/above/catalog"}) expect(dir / folder, "755");
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(catalog)) {
      const bool binary = entry.path().parent_path().filename() == "Linux-x86-64";
      expect(entry.path(), entry.is_directory() || binary ? "755" : "644");
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(files, 20u) << "the whole catalog was walked";
    EXPECT_EQ(wrong, std::vector<std::string>{});
  }
}

// An install folder that exists is the caller's: its mode stays as it is.
TEST(SampleCatalog, AnExistingInstallFolderKeepsItsMode) {
  test::TempDir dir;
  const fs::path install = dir / "plugins";
  fs::create_directory(install);
  fs::permissions(install, static_cast<fs::perms>(0711));
  test::ScopedUmask mask(022);
  ASSERT_EQ(build_catalog({(dir / "catalog").string(), install.string(), "--unmanaged"}), 0);
  EXPECT_EQ(mode_of(install), "711");
  EXPECT_TRUE(fs::is_directory(install / "Vignette.ofx.bundle"));
}

}  // namespace
