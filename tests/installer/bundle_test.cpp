// The bundle search, the bundle's name and identifier check, its version,
// folder copies and local bundle sources.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/package.hpp"
#include "package_builders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

models::PlatformPackage package(const std::string& bundle_name, const std::string& identifier) {
  models::PlatformPackage p;
  p.platform = "linux";
  p.arch = "x86_64";
  p.bundle_name = bundle_name;
  p.bundle_identifier = identifier;
  p.install_path = "/usr/OFX/Plugins";
  return p;
}

TEST(FindBundle, SearchesSixLevelsDownAndStopsAtTheFirstMatch) {
  test::TempDir dir;
  // Five enclosing folders: the bundle is at depth 6 and found.
  fs::path six = dir / "a" / "b" / "c" / "d" / "e" / "Foo.ofx.bundle";
  fs::create_directories(six / "Contents" / "Inner.ofx.bundle");
  EXPECT_EQ(installer::find_bundle(dir.path()), six);

  // Six enclosing folders: depth 7 is not visited.
  test::TempDir deep;
  fs::create_directories(deep / "a" / "b" / "c" / "d" / "e" / "f" / "Foo.ofx.bundle");
  EXPECT_EQ(installer::find_bundle(deep.path()), std::nullopt);
}

TEST(FindBundle, OnlyRealFoldersWithTheExactSuffix) {
  test::TempDir dir;
  fs::create_directories(dir / "x" / "Foo.OFX.bundle");
  ASSERT_TRUE(test::write_file(dir / "x" / "File.ofx.bundle", "a file"));
  fs::create_directories(dir / "elsewhere" / "Real.ofx.bundle");
  fs::create_directory_symlink(dir / "elsewhere" / "Real.ofx.bundle", dir / "x" / "Link.ofx.bundle");
  EXPECT_EQ(installer::find_bundle(dir / "x"), std::nullopt);

  // A folder called just ".ofx.bundle" counts.
  fs::create_directories(dir / "x" / "y" / ".ofx.bundle");
  EXPECT_EQ(installer::find_bundle(dir / "x"), dir / "x" / "y" / ".ofx.bundle");
  EXPECT_EQ(installer::find_bundle(dir / "missing"), std::nullopt);
}

TEST(VerifyBundle, NameThenIdentifier) {
  test::TempDir dir;
  fs::path plain = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  // No Info.plist: the name alone decides.
  EXPECT_TRUE(installer::verify_bundle(plain, package("Foo.ofx.bundle", "anything")));

  auto wrong_name = installer::verify_bundle(plain, package("Bar.ofx.bundle", "x"));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().to_string(),
            "Expected a bundle named Bar.ofx.bundle, but the package contained Foo.ofx.bundle");

  test::TempDir other;
  fs::path bundle = test::make_bundle_dir(other.path(), "Foo.ofx.bundle", "com.vellmoor.foo", "1.0");
  EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.foo")));
  auto wrong_id = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.Foo"));
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error().to_string(),
            "Bundle identifier mismatch. Expected com.vellmoor.Foo, found com.vellmoor.foo");

  // Binary property lists are read too.
  ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist",
                               test::make_plist({{"CFBundleIdentifier", "com.vellmoor.bin"}}, true)));
  EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.bin")));
}

TEST(VerifyBundle, PlistShapes) {
  test::TempDir dir;
  fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  fs::path plist = bundle / "Contents" / "Info.plist";
  const std::string array_root =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>";
  const std::string number_id =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>5</integer>"
      "</dict></plist>";
  // Shapes without a string identifier read as the empty identifier.
  for (const std::string& text : {array_root, number_id}) {
    ASSERT_TRUE(test::write_file(plist, text));
    EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "")));
    auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Bundle identifier mismatch. Expected com.x, found ");
  }

  ASSERT_TRUE(test::write_file(plist, "<plist><dict><key>broken"));
  auto malformed = installer::verify_bundle(bundle, package("Foo.ofx.bundle", ""));
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().to_string(), StartsWith("Failed to read the bundle's Info.plist: "));

  // A folder where the file should be is unreadable, not absent.
  fs::remove(plist);
  fs::create_directory(plist);
  auto folder = installer::verify_bundle(bundle, package("Foo.ofx.bundle", ""));
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().to_string(), StartsWith("Failed to read the bundle's Info.plist: "));
}

TEST(BundleVersion, Cases) {
  const auto dict = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  struct Case {
    std::optional<std::string> plist;  // none: no file
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {test::make_plist({{"CFBundleShortVersionString", " 2.1 \n"}}), "2.1"},
      {test::make_plist({{"CFBundleVersion", "7"}}), "7"},
      {test::make_plist({{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "7"}}), "2.0"},
      {test::make_plist({{"CFBundleShortVersionString", "2.0"}}, true), "2.0"},
      {test::make_plist({{"CFBundleShortVersionString", "  "}}), std::nullopt},
      {dict("<key>CFBundleShortVersionString</key><integer>2</integer><key>CFBundleVersion</key><string>7</string>"),
       std::nullopt},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", std::nullopt},
      {"not a plist", std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
    if (c.plist) {
      ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist", *c.plist));
    }
    EXPECT_EQ(installer::bundle_version(bundle), c.expected) << c.plist.value_or("(none)");
  }
}

TEST(CopyDir, CopiesTreeFollowingFileLinks) {
  test::TempDir dir;
  fs::path source = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", "com.x", "1");
  ASSERT_TRUE(test::write_file(dir / "outside.txt", "linked content"));
  fs::create_symlink(dir / "outside.txt", source / "Contents" / "link.txt");
  fs::permissions(source / "Contents" / "Linux-x86-64" / "plugin.ofx", fs::perms(0750));
  fs::create_directories(source / "Contents" / "Empty");

  fs::path target = dir / "stage" / "Foo.ofx.bundle";
  ASSERT_TRUE(installer::copy_dir(source, target));
  EXPECT_EQ(test::read_file(target / "Contents" / "link.txt"), "linked content");
  EXPECT_FALSE(fs::is_symlink(target / "Contents" / "link.txt"));
  EXPECT_EQ(fs::status(target / "Contents" / "Linux-x86-64" / "plugin.ofx").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(target / "Contents" / "Empty"));
  EXPECT_EQ(test::read_file(target / "Contents" / "Info.plist"), test::read_file(source / "Contents" / "Info.plist"));

  // Dangling links, links to folders and special files fail the copy.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> add;
  };
  const Case bad[] = {
      {"dangling", [&](const fs::path& s) { fs::create_symlink(dir / "nowhere", s / "x"); }},
      {"folder link", [&](const fs::path& s) { fs::create_directory_symlink(dir / "stage", s / "x"); }},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "x").c_str(), 0600), 0); }},
  };
  for (const Case& c : bad) {
    test::TempDir d;
    fs::path s = test::make_bundle_dir(d.path(), "S.ofx.bundle", std::nullopt, std::nullopt);
    c.add(s / "Contents");
    EXPECT_FALSE(installer::copy_dir(s, d / "T.ofx.bundle")) << c.what;
  }
}

TEST(LocalSourcePath, AddressesAndKinds) {
  test::TempDir dir;
  fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  auto p = package("Foo.ofx.bundle", "");

  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "This package has no source path");
  p.download_url = "file://" + bundle.string();
  EXPECT_EQ(installer::local_source_path(p).value(), bundle);
  p.download_url = bundle.string();
  EXPECT_EQ(installer::local_source_path(p).value(), bundle);
  p.download_url = "file://";
  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Source bundle not found at ");
  p.download_url = "FILE://" + bundle.string();
  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Source bundle not found at FILE://" + bundle.string());

  // Only a folder is a bundle source: never read a device, FIFO or file.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), (dir / "fifo").string(),
                                  (bundle / "Contents" / "Linux-x86-64" / "plugin.ofx").string()}) {
    p.download_url = path;
    EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Failed to read " + path + ": Not a folder");
  }
}

TEST(CheckBundleLinks, LinksMustStayInsideTheBundle) {
  struct Case {
    std::string at;
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      {"Contents/Current", "Versions/A", true},
      {"Contents/Versions/Current", "../Resources", true},
      {"Contents/up", "../../x", false},
      {"Contents/abs", "/usr/lib/libc.so.6", false},
      {"top", "..", false},
      {"Contents/twisted", "Versions/../../..", false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
    fs::create_directories((bundle / c.at).parent_path());
    fs::create_symlink(c.target, bundle / c.at);
    auto r = installer::check_bundle_links(bundle);
    EXPECT_EQ(r.has_value(), c.ok) << c.at << " -> " << c.target;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(),
                "The bundle holds a link that points outside it: " + c.at + " -> " + c.target);
    }
  }
}

}  // namespace
