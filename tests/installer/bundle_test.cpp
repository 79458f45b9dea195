// The bundle search, the bundle's name and identifier check, its version,
// folder copies and local bundle sources.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/package.hpp"
#include "installer/package_internal.hpp"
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

// Five enclosing folders put Foo.ofx.bundle at depth 6, the deepest level searched, and six put it
// at depth 7, out of reach. The Inner.ofx.bundle inside the first bundle is never returned, so the
// search ends at the outer match and does not go on into it.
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

// Three entries in x all end near the suffix but must not match: a folder whose suffix differs
// only in case, a regular file, and a symlink to a real bundle folder elsewhere.
TEST(FindBundle, OnlyRealFoldersWithTheExactSuffix) {
  test::TempDir dir;
  fs::create_directories(dir / "x" / "Foo.OFX.bundle");
  ASSERT_TRUE(test::write_file(dir / "x" / "File.ofx.bundle", "a file"));
  fs::create_directories(dir / "elsewhere" / "Real.ofx.bundle");
  fs::create_directory_symlink(dir / "elsewhere" / "Real.ofx.bundle", dir / "x" / "Link.ofx.bundle");
  EXPECT_EQ(installer::find_bundle(dir / "x"), std::nullopt);

  // A folder called just ".ofx.bundle" counts.
  fs::create_directories(dir / "x" / "y" / ".ofx.bundle");
  // The y folder's name is exactly the suffix and is still accepted, so no base name is needed
  // before the suffix.
  EXPECT_EQ(installer::find_bundle(dir / "x"), dir / "x" / "y" / ".ofx.bundle");
  // A search root that does not exist gives an empty result, not an error.
  EXPECT_EQ(installer::find_bundle(dir / "missing"), std::nullopt);
}

// The name is checked first, and the identifier only when the bundle has an Info.plist.
TEST(VerifyBundle, NameThenIdentifier) {
  test::TempDir dir;
  fs::path plain = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  // No Info.plist: the name alone decides.
  EXPECT_TRUE(installer::verify_bundle(plain, package("Foo.ofx.bundle", "anything")));

  // The error names the expected bundle first and the one the package contained second.
  auto wrong_name = installer::verify_bundle(plain, package("Bar.ofx.bundle", "x"));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().to_string(),
            "Expected a bundle named Bar.ofx.bundle, but the package contained Foo.ofx.bundle");

  test::TempDir other;
  fs::path bundle = test::make_bundle_dir(other.path(), "Foo.ofx.bundle", "com.vellmoor.foo", "1.0");
  EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.foo")));
  // The identifiers differ only in one letter's case, and they are still refused, so the
  // comparison is case sensitive.
  auto wrong_id = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.Foo"));
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error().to_string(),
            "Bundle identifier mismatch. Expected com.vellmoor.Foo, found com.vellmoor.foo");

  // Binary property lists are read too.
  ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist",
                               test::make_plist({{"CFBundleIdentifier", "com.vellmoor.bin"}}, true)));
  // The same Info.plist is overwritten in the binary format, and the new identifier is the one
  // that must match.
  EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.bin")));
}

// Info.plist files that can be read but lack a string identifier are shown apart from ones that
// cannot be read at all.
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
    // An empty expected identifier matches, because the identifier found is empty too.
    EXPECT_TRUE(installer::verify_bundle(bundle, package("Foo.ofx.bundle", "")));
    auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Bundle identifier mismatch. Expected com.x, found ");
  }

  // The dict and key are never closed, so the read fails with the Info.plist prefix and no
  // identifier comparison takes place.
  ASSERT_TRUE(test::write_file(plist, "<plist><dict><key>broken"));
  auto malformed = installer::verify_bundle(bundle, package("Foo.ofx.bundle", ""));
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().to_string(), StartsWith("Failed to read the bundle's Info.plist: "));

  // A folder where the file should be is unreadable, not absent.
  fs::remove(plist);
  // A folder at the Info.plist path fails with the same read error, rather than being treated as a
  // bundle with no Info.plist.
  fs::create_directory(plist);
  auto folder = installer::verify_bundle(bundle, package("Foo.ofx.bundle", ""));
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().to_string(), StartsWith("Failed to read the bundle's Info.plist: "));
}

// Hostile Info.plists, each of which crashed, aborted or stalled the
// reader before: libplist builds and frees its tree recursively (and takes
// time quadratic in the depth of a binary list), copies a binary object once
// for every reference to it, and asserts that a string holds no NUL. Each is
// now refused before libplist builds anything.
std::vector<std::pair<std::string, std::string>> hostile_plists() {
  using namespace std::string_literals;
  // Each pair holds the Info.plist bytes and the reason text the installer must give after its
  // Info.plist prefix.
  std::vector<std::pair<std::string, std::string>> out;
  // Builds a binary list whose root dict holds a single key, with its value stored as UTF-16 or
  // ASCII. The wide copy widens each char one by one, so the embedded NUL survives in both forms.
  const auto identifier_plist = [](bool utf16, const std::string& key, const std::string& value) {
    test::BinaryPlist p;
    std::u16string wide(value.begin(), value.end());
    std::size_t root = p.dict({{p.ascii(key), utf16 ? p.utf16(wide) : p.ascii(value)}});
    return p.bytes(root);
  };
  // The s suffix keeps the NUL and the trailing x in the string; a plain literal would stop at the
  // NUL.
  const std::string nul_id = "com.vellmoor.foo\0x"s;
  // Both formats appear at 60,000 and 200,000 levels. The deeper one reports its size and the
  // other its depth, so the size limit is checked before any nesting is counted.
  out.emplace_back(test::deep_xml_plist(200'000), "File too large");
  out.emplace_back(test::deep_xml_plist(60'000), "The property list is nested more than 32 levels deep");
  out.emplace_back(test::deep_binary_plist(60'000), "The property list is nested more than 32 levels deep");
  out.emplace_back(test::deep_binary_plist(200'000), "File too large");
  out.emplace_back(identifier_plist(true, "CFBundleIdentifier", nul_id),
                   "The property list holds a string with a NUL character");
  out.emplace_back(identifier_plist(true, "CFBundleShortVersionString", "1.0\0"s),
                   "The property list holds a string with a NUL character");
  out.emplace_back(identifier_plist(false, "CFBundleIdentifier", nul_id),
                   "The property list holds a string with a NUL character");
  // In XML the same NUL makes the whole text invalid, rather than being reported as a NUL inside a
  // string.
  out.emplace_back("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"s +
                       nul_id + "</string></dict></plist>",
                   "Not a valid XML or binary property list");
  {
    // Object 0 is the root dict mapping key 1 to value 2, and object 2 is an array whose only
    // member is object 0 again, so following references loops forever.
    test::BinaryPlist cycle;
    cycle.dict({{1, 2}});
    cycle.ascii("CFBundleIdentifier");
    cycle.array({0});  // holds the root
    out.emplace_back(cycle.bytes(0), "The property list holds a reference cycle");
  }
  {
    // 26 arrays, each holding the next one twice: 2^26 strings once written
    // out, from 166 bytes.
    test::BinaryPlist doubling;
    // Array i refers to array i + 1 twice. Array 25 refers to object 26, the string, so the string
    // is reached 2^26 times while the bytes stay small.
    for (std::size_t i = 0; i < 26; ++i) doubling.array({i + 1, i + 1});
    doubling.ascii("CFBundleIdentifier");
    out.emplace_back(doubling.bytes(0),
                     "The property list is larger than 1 MiB once its shared values are written out");
  }
  return out;
}

// A scratch bundle is made for each hostile list, and each list is read through both verify_bundle
// and bundle_version.
TEST(InfoPlist, HostileListsAreRefusedBeforeTheyAreRead) {
  for (const auto& [plist, error] : hostile_plists()) {
    SCOPED_TRACE(error + " / " + std::to_string(plist.size()) + " bytes");
    test::TempDir dir;
    fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
    ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist", plist));
    auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.foo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to read the bundle's Info.plist: " + error);
    // bundle_version gives no version rather than an error when the list is refused.
    EXPECT_EQ(installer::bundle_version(bundle), std::nullopt);
  }
}

// Both formats must accept nesting up to 32 levels and refuse the 33rd.
TEST(InfoPlist, NestingUpTo32LevelsIsRead) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    test::TempDir dir;
    fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
    // One bundle serves all five depths; each pass overwrites its Info.plist.
    for (std::size_t levels : {1, 2, 31, 32, 33}) {
      ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist",
                                   binary ? test::deep_binary_plist(levels) : test::deep_xml_plist(levels)));
      auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", ""));
      // Only 33 of these depths fails, so the limit is inclusive at 32.
      EXPECT_EQ(r.has_value(), levels <= 32) << levels;
      if (!r) {
        EXPECT_EQ(r.error().to_string(),
                  "Failed to read the bundle's Info.plist: The property list is nested more than 32 levels deep");
      }
    }

    // 32 levels of dictionaries, with the identifier at the top.
    std::string plist;
    // Level count traced: the empty innermost dict is level 1, the loop adds levels 2 to 31, and
    // the root dict is level 32. The XML branch counts the same way, and the plist element itself
    // does not count as a level.
    if (binary) {
      test::BinaryPlist p;
      std::size_t key = p.ascii("CFBundleIdentifier"), value = p.ascii("com.vellmoor.foo"), inner = p.ascii("k");
      std::size_t next = p.dict({});
      for (int level = 2; level < 32; ++level) next = p.dict({{inner, next}});
      plist = p.bytes(p.dict({{key, value}, {inner, next}}));
    } else {
      std::string nested = "<dict/>";
      for (int level = 2; level < 32; ++level) nested = "<dict><key>k</key>" + nested + "</dict>";
      plist = "<plist><dict><key>CFBundleIdentifier</key><string>com.vellmoor.foo</string><key>k</key>" + nested +
              "</dict></plist>";
    }
    ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist", plist));
    auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.foo"));
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// Forty open arrays would pass the 32-level limit if counted, so the test passes only if they are
// not counted as elements.
TEST(InfoPlist, MarkupThatIsNotAnElementDoesNotCount) {
  // Comments, CDATA, processing instructions and the document type may
  // hold anything that looks like elements; only real elements nest.
  std::string arrays;
  for (int i = 0; i < 40; ++i) arrays += "<array>";
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?note " + arrays + " ?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\" [\n"
      "  <!ENTITY x \"" + arrays + "\">\n]>\n"
      "<plist version=\"1.0\">\n<!-- " + arrays + " </dict> -->\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string><![CDATA[com.vellmoor]]><!-- " + arrays +
      " -->.foo</string>\n  <key>CFBundleShortVersionString</key>\n  <string><![CDATA[" + arrays +
      "]]></string>\n</dict>\n</plist>\n";
  test::TempDir dir;
  fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist", plist));
  // The identifier is built from CDATA text followed by a comment and then plain text, and it must
  // read as com.vellmoor.foo once joined.
  auto r = installer::verify_bundle(bundle, package("Foo.ofx.bundle", "com.vellmoor.foo"));
  EXPECT_TRUE(r) << r.error().to_string();
  // CDATA content comes back as its literal text, so the version is the forty array tags
  // themselves.
  EXPECT_EQ(installer::bundle_version(bundle), arrays);

  // Markup whose end libplist could find elsewhere is refused whole (a
  // double quote left open before the end of a declaration or tag), and so
  // is markup that does not end or close.
  const std::string invalid[] = {
      "<?xml version=\"1.0?>" + arrays + "\"?><plist><dict/></plist>",
      "<plist version=\"1>" + arrays + "\"><dict/></plist>",
      "<!DOCTYPE plist \"[\"" + arrays + "\"><plist><dict/></plist>",
      "<plist><dict/></plist \">" + arrays + "\">",
      "<plist><dict/><!-- unterminated",
      "<plist><dict/><!NOTATION x></plist>",
      "<plist><dict></dict></dict></plist>",
  };
  // check_plist_bytes is called on the bytes directly, without a bundle.
  for (const std::string& text : invalid) {
    auto refused = installer::check_plist_bytes(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(), "Not a valid XML or binary property list") << text;
  }
}

// Starts each case from a well-formed binary list so that its damage alone causes the refusal.
TEST(InfoPlist, DamagedBinaryListsAreInvalid) {
  using namespace std::string_literals;
  // Writes value big-endian over width bytes, starting at the given offset into the 32-byte
  // trailer at the end. Example: set_trailer(24, 4, 8) writes seven zero bytes and then 4.
  const auto set_trailer = [](std::size_t at, std::uint64_t value, int width) {
    return [=](std::string& b) {
      for (int i = 0; i < width; ++i)
        b[b.size() - 32 + at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
    };
  };
  // An identifier whose value object is given as raw bytes.
  const auto with_value = [](const std::string& raw) {
    // Object 0 is the root dict mapping key 1 to value 2, and the raw bytes become object 2
    // unchanged.
    return [=](std::string& b) {
      test::BinaryPlist p;
      p.dict({{1, 2}});
      p.ascii("CFBundleIdentifier");
      p.raw(raw);
      b = p.bytes(0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"shorter than a trailer", [](std::string& b) { b.resize(36); }},
      {"offset size 3", set_trailer(6, 3, 1)},
      {"reference size 0", set_trailer(7, 0, 1)},
      {"no objects", set_trailer(8, 0, 8)},
      {"top object not in the table", set_trailer(16, 3, 8)},
      {"more objects than the table holds", set_trailer(8, 1'000'000, 8)},
      {"table inside the header", set_trailer(24, 4, 8)},
      {"table past the end", set_trailer(24, UINT64_MAX - 3, 8)},
      {"reference to no object",
       [](std::string& b) {
         // The dict refers to object 9, but only objects 0 and 1 exist.
         test::BinaryPlist p;
         p.dict({{1, 9}});
         p.ascii("CFBundleIdentifier");
         b = p.bytes(0);
       }},
      {"string longer than the objects", with_value("\x5F\x10\xFF" "abc")},
      {"count that is not an integer", with_value("\x5F\x20" "abc")},
      {"count of sixteen bytes", with_value("\x5F\x14" + std::string(16, '\0'))},
      {"array running past the objects", with_value("\xAF\x12\x00\x01\x00\x00\x01"s)},
      {"unknown object kind", with_value("\x70")},
      {"integer past the objects", with_value("\x13\x01")},
  };
  // The undamaged list must pass first, or the refusals below would prove nothing.
  const std::string good = test::make_plist({{"CFBundleIdentifier", "com.vellmoor.foo"}}, true);
  ASSERT_TRUE(installer::check_plist_bytes(good));
  for (const Case& c : cases) {
    // Each case damages its own copy, so one case's damage never carries into the next.
    std::string bytes = good;
    c.damage(bytes);
    auto r = installer::check_plist_bytes(bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "Not a valid XML or binary property list") << c.what;
  }
}

// The bytes go straight to plist_from_bin, skipping check_plist_bytes, to test plist_string on a
// tree that holds a NUL.
TEST(InfoPlist, StringsAreReadWithTheirLength) {
  using namespace std::string_literals;
  // Straight from libplist, past the checks on the bytes: a string holding
  // U+0000 is an error, never an assertion inside the library.
  test::BinaryPlist p;
  const std::size_t key = p.ascii("CFBundleIdentifier"), other = p.ascii("CFBundleName");
  // The u"..."s literal keeps the U+0000 in the middle; the second string is non-ASCII and has no
  // NUL.
  const std::size_t root = p.dict({{key, p.utf16(u"com.vellmoor\0foo"s)}, {other, p.utf16(u"Gr\u00e4in")}});
  const std::string bytes = p.bytes(root);
  plist_t node = nullptr;
  // The bytes' size is cast to the uint32_t length that plist_from_bin takes.
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  ASSERT_NE(node, nullptr);
  installer::Plist tree(node);

  auto refused = installer::plist_string(tree.get(), "CFBundleIdentifier");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The property list holds a string with a NUL character");
  // A UTF-16 string with no NUL comes back intact and compares equal to the narrow literal.
  EXPECT_EQ(installer::plist_string(tree.get(), "CFBundleName").value(), "Gr\u00e4in");
  // present starts as true so the test shows the call clears it for a missing key, which gives an
  // empty value rather than an error.
  bool present = true;
  EXPECT_EQ(installer::plist_string(tree.get(), "CFBundleVersion", &present).value(), std::nullopt);
  EXPECT_FALSE(present);
}

// Version rules shown by the cases: surrounding whitespace is trimmed, and
// CFBundleShortVersionString wins over CFBundleVersion. A blank short version gives none, and so
// does one that is not a string, even when CFBundleVersion is a string. A missing file, a root
// that is not a dict, or an unreadable file also gives none.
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

// copy_dir follows file links, keeps permission bits and keeps empty folders.
TEST(CopyDir, CopiesTreeFollowingFileLinks) {
  test::TempDir dir;
  fs::path source = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", "com.x", "1");
  ASSERT_TRUE(test::write_file(dir / "outside.txt", "linked content"));
  // The link is copied as a regular file holding its target's content.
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

  // Dangling links, links to folders and special files fail the copy,
  // naming the entry.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> add;
    std::string error;  // after the entry's path
  };
  const Case bad[] = {
      {"dangling", [&](const fs::path& s) { fs::create_symlink(dir / "nowhere", s / "x"); },
       ": No such file or directory"},
      {"folder link", [&](const fs::path& s) { fs::create_directory_symlink(dir / "stage", s / "x"); },
       ": not a regular file"},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "x").c_str(), 0600), 0); }, ": not a regular file"},
  };
  // Each case uses a fresh bundle, so only one bad entry is present at a time.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    fs::path s = test::make_bundle_dir(d.path(), "S.ofx.bundle", std::nullopt, std::nullopt);
    c.add(s / "Contents");
    auto r = installer::copy_dir(s, d / "T.ofx.bundle");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), (s / "Contents" / "x").string() + c.error);
  }
}

TEST(LocalSourcePath, AddressesAndKinds) {
  test::TempDir dir;
  fs::path bundle = test::make_bundle_dir(dir.path(), "Foo.ofx.bundle", std::nullopt, std::nullopt);
  auto p = package("Foo.ofx.bundle", "");

  // A package with no download URL has no source path.
  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "This package has no source path");
  p.download_url = "file://" + bundle.string();
  EXPECT_EQ(installer::local_source_path(p).value(), bundle);
  p.download_url = bundle.string();
  EXPECT_EQ(installer::local_source_path(p).value(), bundle);
  // With nothing after the scheme the path is empty, and the error message ends right after "at ".
  p.download_url = "file://";
  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Source bundle not found at ");
  p.download_url = "FILE://" + bundle.string();
  EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Source bundle not found at FILE://" + bundle.string());

  // Only a folder is a bundle source: never read a device, FIFO or file.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A device, a FIFO and a regular file each exist but are refused as not a folder.
  for (const std::string& path : {std::string("/dev/zero"), (dir / "fifo").string(),
                                  (bundle / "Contents" / "Linux-x86-64" / "plugin.ofx").string()}) {
    p.download_url = path;
    EXPECT_EQ(installer::local_source_path(p).error().to_string(), "Failed to read " + path + ": Not a folder");
  }
}

// Links resolve from their own folder and must end inside the bundle, whether or not the target
// exists. Example: Contents/Versions/Current -> ../Resources lands on Contents/Resources, inside,
// while Contents/up -> ../../x lands above the bundle.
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
    // Creates the folders above the link, which the make_bundle_dir call may not have made.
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
