// Checksums and archive extraction: what is written, and that nothing is
// ever written outside the destination.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "installer/package.hpp"
#include "installer/transfer.hpp"
#include "package_builders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every path below `root`, relative to it, in sorted order.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A sandbox: the archive lives at the top, extraction goes two levels down,
// so anything that escapes the destination shows up beside it.
struct Sandbox {
  test::TempDir dir;
  fs::path archive = dir / "package.archive";
  fs::path dest = dir / "stage" / "extract";

  void put(const std::string& bytes) { ASSERT_TRUE(test::write_file(archive, bytes)); }
  // Paths outside the destination, other than the archive and its folders.
  std::vector<std::string> outside() {
    std::vector<std::string> out;
    for (const std::string& p : tree(dir.path()))
      if (p != "package.archive" && p != "stage" && p != "stage/extract" && !p.starts_with("stage/extract/"))
        out.push_back(p);
    return out;
  }
};

// The sum of the sizes of the regular files below `root`.
std::uintmax_t size_below(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) total += it->file_size();
  return total;
}

// Limits low enough that tests never write much.
constexpr installer::ExtractLimits kSmallLimits{.max_bytes = 1 << 20, .max_entries = 10};

// An extraction that met the limits: never more than kSmallLimits' bytes
// written, and the limit's error when one is expected (none: unpacked).
void expect_capped(const base::Status& r, const fs::path& dest, const std::optional<std::string>& error) {
  EXPECT_LE(size_below(dest), kSmallLimits.max_bytes);
  if (!error) {
    EXPECT_TRUE(r) << r.error().to_string();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to extract the downloaded package: " + *error);
}

// The text with which extracting `zip` in `box` is refused ("" when the
// archive unpacks).
std::string zip_refusal(Sandbox& box, const std::string& zip) {
  box.put(zip);
  auto r = installer::extract_zip(box.archive, box.dest);
  return r ? std::string() : r.error().to_string();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode;
}

// --- checksum ------------------------------------------------------------

TEST(Checksum, ComparesHexIgnoringAsciiCaseOnly) {
  test::TempDir dir;
  fs::path file = dir / "p";
  ASSERT_TRUE(test::write_file(file, "plugin bytes"));
  std::string hex = test::sha256_hex("plugin bytes");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(installer::verify_checksum(file, hex));
  EXPECT_TRUE(installer::verify_checksum(file, upper));

  struct Case {
    std::string expected;
  } bad[] = {{hex + " "}, {hex + "\n"}, {" " + hex}, {""}, {hex.substr(0, 63)}, {"sha256:" + hex}};
  for (const auto& c : bad) {
    auto r = installer::verify_checksum(file, c.expected);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().to_string(), "Checksum mismatch. Expected " + c.expected + ", got " + hex);
  }
}

TEST(Checksum, KnownDigestAndUnreadableFile) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "abc", "abc"));
  EXPECT_EQ(installer::sha256_file(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto r = installer::verify_checksum(dir / "missing", "00");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("Failed to read the downloaded package: "));
}

// --- zip -----------------------------------------------------------------

TEST(ZipExtraction, WritesEntriesWithModesAndSkipsUnsafeOrMacMetadata) {
  Sandbox box;
  box.put(test::make_zip({
      {.name = "Foo.ofx.bundle/", .directory = true},
      {.name = "Foo.ofx.bundle/Contents/Info.plist", .data = "plist"},
      {.name = "Foo.ofx.bundle/Contents/Linux-x86-64/Foo.ofx", .data = "elf", .unix_mode = S_IFREG | 0755},
      {.name = "Foo.ofx.bundle/._Info.plist", .data = "resource fork"},
      {.name = "__MACOSX/Foo.ofx.bundle/._x", .data = "meta"},
      {.name = "deep/__MACOSX/x", .data = "meta"},
      {.name = "../escape.txt", .data = "x"},
      {.name = "/abs/escape.txt", .data = "x"},
      {.name = "a/../../escape.txt", .data = "x"},
      // libzip shows a NUL as a blank; the stored name decides.
      {.name = std::string("nul\0/hidden.txt", 15), .data = "x"},
      {.name = "a/../inside.txt", .data = "inside"},
      {.name = "./dot.txt", .data = "dot"},
  }));
  ASSERT_TRUE(installer::extract_zip(box.archive, box.dest));

  EXPECT_EQ(tree(box.dest), (std::vector<std::string>{
                                "Foo.ofx.bundle", "Foo.ofx.bundle/Contents", "Foo.ofx.bundle/Contents/Info.plist",
                                "Foo.ofx.bundle/Contents/Linux-x86-64", "Foo.ofx.bundle/Contents/Linux-x86-64/Foo.ofx",
                                "a", "dot.txt", "inside.txt"}));
  EXPECT_TRUE(box.outside().empty()) << ::testing::PrintToString(box.outside());
  EXPECT_EQ(mode_of(box.dest / "Foo.ofx.bundle/Contents/Linux-x86-64/Foo.ofx") & 07777, 0755u);
  EXPECT_EQ(test::read_file(box.dest / "inside.txt"), "inside");
}

TEST(ZipExtraction, OnlySkippedEntriesSucceedWithoutCreatingTheDestination) {
  Sandbox box;
  box.put(test::make_zip({{.name = "__MACOSX/a", .data = "x"}, {.name = "../b", .data = "x"}}));
  ASSERT_TRUE(installer::extract_zip(box.archive, box.dest));
  EXPECT_FALSE(fs::exists(box.dest));
  EXPECT_EQ(installer::find_bundle(box.dest), std::nullopt);
}

TEST(ZipExtraction, InvalidArchivesAndWriteFailures) {
  Sandbox box;
  for (const std::string& bytes : {std::string(), std::string("not a zip at all")}) {
    box.put(bytes);
    auto r = installer::extract_zip(box.archive, box.dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith("The downloaded package is not a valid zip archive: "));
  }

  auto missing = installer::extract_zip(box.dir / "missing.zip", box.dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().size(), 1u);

  // A folder where the file should go.
  box.put(test::make_zip({{.name = "x/", .directory = true}, {.name = "x", .data = "file"}}));
  auto r = installer::extract_zip(box.archive, box.dest);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("Failed to write " + (box.dest / "x").string() + ": "));
}

TEST(ZipExtraction, UnpackedSizeAndEntryCountAreCapped) {
  const std::string half(512 << 10, '\0');
  std::vector<test::ZipEntry> ten, eleven;
  for (int i = 0; i < 11; ++i) {
    test::ZipEntry entry{.name = i == 0 ? "__MACOSX/._f0" : "f" + std::to_string(i), .data = "x"};
    if (i < 10) ten.push_back(entry);
    eleven.push_back(entry);
  }
  struct Case {
    const char* what;
    std::vector<test::ZipEntry> entries;
    std::optional<std::string> error;  // none: unpacked
  };
  const Case cases[] = {
      {"one entry past the cap", {{.name = "big", .data = std::string(2 << 20, '\0')}},
       "The package unpacks to more than 1 MiB"},
      {"entries adding up past the cap", {{.name = "a", .data = half}, {.name = "b", .data = half}, {.name = "c", .data = "x"}},
       "The package unpacks to more than 1 MiB"},
      {"exactly the cap", {{.name = "a", .data = half}, {.name = "b", .data = half}}, std::nullopt},
      // Skipped entries count too.
      {"too many entries", eleven, "The package holds more than 10 entries"},
      {"as many entries as allowed", ten, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.put(test::make_zip(c.entries));
    expect_capped(installer::extract_zip(box.archive, box.dest, kSmallLimits), box.dest, c.error);
  }
}

// The archive is read whole into memory, so it is held to the cap of a
// package download: a larger file (sparse here, so it costs no disk) is
// refused before anything is read, however large it is.
TEST(ZipExtraction, AnArchivePastThePackageCapIsRefusedUnread) {
  for (const std::uint64_t size : {installer::MAX_PACKAGE_BYTES + 1, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(size);
    Sandbox box;
    box.put("");
    if (::truncate(box.archive.c_str(), static_cast<off_t>(size)) != 0)
      GTEST_SKIP() << "this file system has no sparse file of " << size << " bytes: " << std::strerror(errno);
    auto r = installer::extract_zip(box.archive, box.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "The downloaded package exceeds the limit of 2 GiB");
    EXPECT_FALSE(fs::exists(box.dest));
  }
}

TEST(ZipExtraction, EntriesSharingOrOverlappingDataAreRefused) {
  using test::make_raw_zip;
  const std::string zeros(256 << 10, '\0');
  // Laid out side by side, hand-made entries unpack, also in the shape zip
  // tools give archives they write to a pipe.
  {
    Sandbox box;
    box.put(make_raw_zip({{.name = "a", .data = zeros, .descriptor = true, .local_version_needed = 45},
                          {.name = "b", .data = "stored", .deflate = false, .descriptor = true}}));
    auto r = installer::extract_zip(box.archive, box.dest);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(box.dest / "a"), zeros);
    EXPECT_EQ(test::read_file(box.dest / "b"), "stored");
  }

  const std::string inner = test::raw_zip_local_record({.name = "b", .data = "inner"});
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  };
  const Case cases[] = {
      {"records of one name sharing a local record",
       make_raw_zip({{.name = "a", .data = zeros}}, {{.entry = 0}, {.entry = 0}, {.entry = 0}}),
       "Entry a overlaps entry a"},
      {"records of other names sharing a local record",
       make_raw_zip({{.name = "a", .data = zeros}, {.name = "b", .data = zeros, .local = false}},
                    {{.entry = 0}, {.entry = 1, .offset = 0}}),
       "Entry b overlaps entry a"},
      {"a local record inside another entry's data",
       make_raw_zip({{.name = "a", .data = inner, .deflate = false}, {.name = "b", .data = "inner", .local = false}},
                    {{.entry = 0}, {.entry = 1, .offset = 30 + 1}}),
       "Entry b overlaps entry a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    EXPECT_EQ(zip_refusal(box, c.zip), "The downloaded package is not a valid zip archive: " + c.error);
    EXPECT_FALSE(fs::exists(box.dest)) << "nothing is written before the archive is checked";
  }
}

TEST(ZipExtraction, EntriesWhoseDataIsNotTheDeclaredSizeAreRefused) {
  using test::make_raw_zip;
  const std::string zeros(64 << 10, '\0');
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
    std::uintmax_t declared;
  };
  const Case cases[] = {
      {"more declared than deflated", make_raw_zip({{.name = "a", .data = zeros, .declared_size = zeros.size() + 1}}),
       "Failed to extract the downloaded package: a does not unpack to the 65537 bytes the archive declares",
       zeros.size() + 1},
      {"less declared than deflated", make_raw_zip({{.name = "a", .data = zeros, .declared_size = 1000}}),
       "Failed to extract the downloaded package: a does not unpack to the 1000 bytes the archive declares", 1000},
      {"less declared than stored",
       make_raw_zip({{.name = "a", .data = "hello world", .deflate = false, .declared_size = 3}}),
       "Failed to extract the downloaded package: a does not unpack to the 3 bytes the archive declares", 3},
      {"central record and local header disagree",
       make_raw_zip({{.name = "a", .data = zeros}}, {{.entry = 0, .declared_size = 1000}}),
       "The downloaded package is not a valid zip archive: The local header of a disagrees with the central directory",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    EXPECT_EQ(zip_refusal(box, c.zip), c.error);
    // Never more than the declared size is written.
    EXPECT_LE(size_below(box.dest), c.declared);
  }
}

// --- tar.gz --------------------------------------------------------------

using test::TarEntry;
using test::TarKind;

TEST(TarExtraction, RewritesPathsAndKeepsPermissionsAndTimes) {
  Sandbox box;
  box.put(test::make_tar({
      {.path = "./Foo.ofx.bundle/", .kind = TarKind::Directory, .perm = 0750, .mtime = 1'500'000'000},
      {.path = "./Foo.ofx.bundle/Contents/run", .data = "#!", .perm = 04755, .mtime = 1'400'000'000},
      {.path = "/abs/file", .data = "abs"},
      {.path = "./", .kind = TarKind::Directory},
      {.path = "a/../skipped", .data = "x"},
      {.path = "../skipped", .data = "x"},
      {.path = "__MACOSX/._kept", .data = "mac"},
      {.path = "Foo.ofx.bundle/Contents/Current", .kind = TarKind::Symlink, .link = "run"},
      {.path = "Foo.ofx.bundle/Contents/up", .kind = TarKind::Symlink, .link = "../../abs/file"},
      {.path = "Foo.ofx.bundle/Contents/hard", .kind = TarKind::Hardlink, .link = "./Foo.ofx.bundle/Contents/run"},
      {.path = "dev/null", .kind = TarKind::CharDevice},
      {.path = "dev/loop", .kind = TarKind::BlockDevice},
      {.path = "dev/fifo", .kind = TarKind::Fifo},
  }));
  ASSERT_TRUE(installer::extract_tar_gz(box.archive, box.dest)) ;

  EXPECT_EQ(tree(box.dest),
            (std::vector<std::string>{"Foo.ofx.bundle", "Foo.ofx.bundle/Contents", "Foo.ofx.bundle/Contents/Current",
                                      "Foo.ofx.bundle/Contents/hard", "Foo.ofx.bundle/Contents/run",
                                      "Foo.ofx.bundle/Contents/up", "__MACOSX", "__MACOSX/._kept", "abs",
                                      "abs/file"}));
  EXPECT_TRUE(box.outside().empty());
  fs::path run = box.dest / "Foo.ofx.bundle/Contents/run";
  EXPECT_EQ(mode_of(run) & 07777, 0755u);  // set-id and sticky bits dropped
  EXPECT_EQ(mode_of(box.dest / "Foo.ofx.bundle") & 07777, 0750u);
  EXPECT_EQ(fs::read_symlink(box.dest / "Foo.ofx.bundle/Contents/Current"), "run");
  EXPECT_TRUE(fs::equivalent(run, box.dest / "Foo.ofx.bundle/Contents/hard"));

  struct stat st {};
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'400'000'000);
  EXPECT_EQ(st.st_uid, geteuid());  // owners are not restored
  ASSERT_EQ(stat((box.dest / "Foo.ofx.bundle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
}

TEST(TarExtraction, EscapesAreErrorsAndNothingLandsOutside) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"absolute symlink", {{.path = "l", .kind = TarKind::Symlink, .link = "/etc"}}},
      {"climbing symlink", {{.path = "a/l", .kind = TarKind::Symlink, .link = "../../outside"}}},
      {"symlink through a named folder", {{.path = "d", .kind = TarKind::Symlink, .link = "."},
                                          {.path = "e", .kind = TarKind::Symlink, .link = "d/../x"}}},
      {"write through a link",
       {{.path = "sub", .kind = TarKind::Directory}, {.path = "l", .kind = TarKind::Symlink, .link = "sub"},
        {.path = "l/file", .data = "x"}}},
      {"hard link out", {{.path = "h", .kind = TarKind::Hardlink, .link = "../../package.archive"}}},
      {"hard link through a link",
       {{.path = "l", .kind = TarKind::Symlink, .link = "."}, {.path = "h", .kind = TarKind::Hardlink, .link = "l/x"}}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.put(test::make_tar(c.entries));
    auto r = installer::extract_tar_gz(box.archive, box.dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().to_string(), StartsWith("Failed to extract the downloaded package: ")) << c.what;
    EXPECT_TRUE(box.outside().empty()) << c.what;
  }
}

TEST(TarExtraction, HardLinksToSymbolicLinksAreCheckedWhereTheyLand) {
  // At the same depth the link text still leads inside: kept, as a link.
  {
    Sandbox box;
    box.put(test::make_tar({{.path = "a/b/c/top", .kind = TarKind::Symlink, .link = "../../../victim"},
                            {.path = "x/y/z/top", .kind = TarKind::Hardlink, .link = "a/b/c/top"},
                            {.path = "victim", .data = "inside"}}));
    auto r = installer::extract_tar_gz(box.archive, box.dest);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(fs::read_symlink(box.dest / "x/y/z/top"), "../../../victim");
    EXPECT_EQ(test::read_file(box.dest / "x/y/z/top"), "inside");
  }
  // Higher up the same text leads out of the destination.
  Sandbox box;
  box.put(test::make_tar({{.path = "a/b/c/top", .kind = TarKind::Symlink, .link = "../../../victim"},
                          {.path = "top", .kind = TarKind::Hardlink, .link = "a/b/c/top"}}));
  auto r = installer::extract_tar_gz(box.archive, box.dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to extract the downloaded package: top links to ../../../victim, outside the package");
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.dest / "top")));
  EXPECT_TRUE(box.outside().empty());
}

TEST(TarExtraction, UnpackedSizeAndEntryCountAreCapped) {
  const std::string half(512 << 10, '\0');
  std::vector<TarEntry> ten, eleven;
  for (int i = 0; i < 11; ++i) {
    // Skipped entries count too.
    TarEntry entry = i == 0 ? TarEntry{.path = "../f0", .data = "x"} : TarEntry{.path = "f" + std::to_string(i), .data = "x"};
    if (i < 10) ten.push_back(entry);
    eleven.push_back(entry);
  }
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    installer::ExtractLimits limits;
    std::optional<std::string> error;  // none: unpacked
  };
  const Case cases[] = {
      // Zeros through gzip: a few kilobytes of archive.
      {"one file past the cap", {{.path = "big", .data = std::string(4 << 20, '\0')}}, kSmallLimits,
       "The package unpacks to more than 1 MiB"},
      {"files adding up past the cap", {{.path = "a", .data = half}, {.path = "b", .data = half}, {.path = "c", .data = "x"}},
       kSmallLimits, "The package unpacks to more than 1 MiB"},
      {"a sparse file past the cap", {{.path = "holes", .data = "x", .sparse_size = (1 << 20) + 1}}, kSmallLimits,
       "The package unpacks to more than 1 MiB"},
      // A few hundred bytes of archive declaring a terabyte.
      {"a sparse terabyte under the default limits", {{.path = "holes", .data = "x", .sparse_size = std::int64_t{1} << 40}},
       {}, "The package unpacks to more than 4 GiB"},
      {"exactly the cap", {{.path = "a", .data = half}, {.path = "b", .data = half}}, kSmallLimits, std::nullopt},
      {"a sparse file within the cap", {{.path = "holes", .data = "x", .sparse_size = 1 << 20}}, kSmallLimits,
       std::nullopt},
      {"too many entries", eleven, kSmallLimits, "The package holds more than 10 entries"},
      {"as many entries as allowed", ten, kSmallLimits, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.put(test::make_tar(c.entries));
    expect_capped(installer::extract_tar_gz(box.archive, box.dest, c.limits), box.dest, c.error);
  }
}

// --- both kinds: how deep and how long a path may be ----------------------

// A path of `levels` components: the bundle folder, folders named "a" and a
// file "f".
std::string nested(std::size_t levels) {
  std::string path = "Deep.ofx.bundle/";
  for (std::size_t i = 2; i < levels; ++i) path += "a/";
  return path + "f";
}

// The first `levels` components of a path.
std::string first_levels(const std::string& path, std::size_t levels) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < levels && end != std::string::npos; ++i) end = path.find('/', end + (i ? 1 : 0));
  return path.substr(0, end);
}

// The start of a long path, as refusals show it.
std::string shown(const std::string& path) { return path.size() > 60 ? path.substr(0, 60) + "\u2026" : path; }

// The text of a failed extraction; "" when the archive unpacked.
std::string refusal(const base::Status& r) { return r ? std::string() : r.error().to_string(); }

std::string too_deep(const std::string& path, std::size_t levels) {
  return "Failed to extract the downloaded package: " + shown(path) + " is nested " + std::to_string(levels) +
         " levels deep; a package may nest its files at most 128 levels deep";
}

std::string too_long(const std::string& path, std::size_t bytes) {
  return "Failed to extract the downloaded package: " + shown(path) + " is too long for this system: its path would be " +
         std::to_string(bytes) + " bytes, more than the 4095 that PATH_MAX allows";
}

// Every later step (the bundle search and checks, the copy, the removal of
// the staging folder) walks the unpacked tree by path, one open folder per
// level: nothing deeper or longer than they can walk is ever unpacked, and
// the refusal comes while unpacking, before any such tree exists.
TEST(ArchiveExtraction, PathsTooDeepOrTooLongForThisSystemAreRefusedWhileUnpacking) {
  struct Case {
    const char* what;
    std::string path;
    // From the destination's length: "" when the path unpacks.
    std::function<std::string(std::size_t)> error;
  };
  const std::string deepest = nested(128), deeper = nested(129), very_deep = nested(3000);
  // A few long names, so that the whole path, and not the depth, is what
  // goes past the limit.
  std::string long_names = "Long.ofx.bundle";
  for (int i = 0; i < 20; ++i) long_names += "/" + std::string(250, 'n');
  // Paths whose whole length under the destination is exactly the limit,
  // and one byte more.
  auto exactly = [](std::size_t destination, std::size_t extra) {
    std::string path = "Edge.ofx.bundle";
    const std::size_t length = 4095 - destination - 1 + extra;
    while (path.size() + 1 + 200 < length) path += "/" + std::string(199, 'e');
    return path + "/" + std::string(length - path.size() - 1, 'f');
  };
  const std::vector<Case> cases = {
      {"the deepest a package may nest", deepest, [](std::size_t) { return std::string(); }},
      {"one level deeper", deeper, [&](std::size_t) { return too_deep(deeper, 129); }},
      {"3,000 levels, a 6,000-byte name", very_deep, [&](std::size_t) { return too_deep(very_deep, 3000); }},
      {"a few long names past PATH_MAX", long_names,
       [&](std::size_t d) { return too_long(long_names, d + 1 + long_names.size()); }},
  };
  for (const char* kind : {"zip", "tar.gz"}) {
    const bool zip = std::string(kind) == "zip";
    auto extract = [&](Sandbox& box, const std::string& path) {
      if (zip) {
        box.put(test::make_zip({{.name = path, .data = "x"}}));
        return installer::extract_zip(box.archive, box.dest);
      }
      box.put(test::make_tar({{.path = path, .data = "x"}}));
      return installer::extract_tar_gz(box.archive, box.dest);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      Sandbox box;
      const std::string error = c.error(box.dest.native().size());
      EXPECT_EQ(refusal(extract(box, c.path)), error);
      if (error.empty()) {
        // What was unpacked, the later steps can walk.
        auto found = installer::find_bundle(box.dest);
        ASSERT_TRUE(found);
        EXPECT_TRUE(installer::check_bundle_links(*found));
        EXPECT_EQ(test::read_file(box.dest / c.path), "x");
      } else if (c.path.starts_with("Deep")) {
        // Nothing was made below the first level past the limit.
        EXPECT_FALSE(fs::exists(fs::symlink_status(box.dest / first_levels(c.path, 129))));
      }
    }
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE(std::string(kind) + ": a whole path of " + std::to_string(4095 + extra) + " bytes");
      Sandbox box;
      const std::string path = exactly(box.dest.native().size(), extra);
      ASSERT_EQ((box.dest / path).native().size(), 4095 + extra);
      EXPECT_EQ(refusal(extract(box, path)), extra == 0 ? "" : too_long(path, 4096));
      if (extra == 0) {
        EXPECT_EQ(test::read_file(box.dest / path), "x");
      }
    }
  }

  // A tar hard link makes the folders on the way to its target too.
  Sandbox box;
  const std::string target = nested(200);
  box.put(test::make_tar({{.path = "Deep.ofx.bundle/f", .kind = TarKind::Hardlink, .link = target}}));
  EXPECT_EQ(refusal(installer::extract_tar_gz(box.archive, box.dest)), too_deep(target, 200));
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.dest / first_levels(target, 129))));
}

TEST(TarExtraction, ReaderFailures) {
  Sandbox box;
  // Not gzip-compressed at all.
  box.put(test::make_tar({{.path = "a", .data = "x"}}, /*gzip=*/false));
  auto plain = installer::extract_tar_gz(box.archive, box.dest);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "The package is not gzip-compressed");

  // A gzip stream cut short inside the first entry's data.
  std::string data(200'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  std::string whole = test::make_tar({{.path = "big", .data = data}});
  box.put(whole.substr(0, whole.size() / 2));
  auto cut = installer::extract_tar_gz(box.archive, box.dest);
  ASSERT_FALSE(cut);

  box.put("garbage that is no archive");
  auto garbage = installer::extract_tar_gz(box.archive, box.dest);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().chain().size(), 1u);

  EXPECT_FALSE(installer::extract_tar_gz(box.dir / "missing", box.dest));

  // An empty archive unpacks into an empty destination.
  box.put(test::make_tar({}));
  ASSERT_TRUE(installer::extract_tar_gz(box.archive, box.dest / "empty"));
  EXPECT_TRUE(fs::is_directory(box.dest / "empty"));
}

// --- both kinds: symbolic links -------------------------------------------

namespace links {

using Item = test::PackageItem;

base::Status extract(bool zip, Sandbox& box, const std::vector<Item>& items) {
  box.put(test::make_package(zip ? test::ArchiveKind::Zip : test::ArchiveKind::TarGz, items));
  return zip ? installer::extract_zip(box.archive, box.dest) : installer::extract_tar_gz(box.archive, box.dest);
}

// A relative link text of exactly `size` bytes, named components only
// ("a/a/.../a").
std::string long_text(std::size_t size) {
  std::string text = "a";
  while (text.size() + 2 <= size) text += "/a";
  if (text.size() < size) text += "b";
  return text;
}

const char* kind_name(bool zip) { return zip ? "zip" : "tar.gz"; }

}  // namespace links

// A bundle's private libraries and icons come with links; whichever kind of
// package carries them, they are made as links, in archive order (a link
// before what it names, a link through an earlier link), and read through.
TEST(ArchiveLinks, LinksThatStayInsideAreMadeAsLinks) {
  using links::Item;
  const std::string longest = links::long_text(4095);
  const std::vector<Item> items = {
      {Item::Folder, "Foo.ofx.bundle"},
      {Item::Link, "Foo.ofx.bundle/Contents/Libraries/libfoo.so.1", "libfoo.so.1.0.0"},
      {Item::File, "Foo.ofx.bundle/Contents/Libraries/libfoo.so.1.0.0", "library"},
      {Item::Link, "Foo.ofx.bundle/Contents/Resources/Foo.png", "../../Contents/Resources/icons/foo.png"},
      {Item::File, "Foo.ofx.bundle/Contents/Resources/icons/foo.png", "icon"},
      {Item::Link, "Foo.ofx.bundle/Contents/Current", "Libraries"},
      {Item::Link, "Foo.ofx.bundle/Contents/current-lib", "Current/libfoo.so.1"},
      {Item::Link, "Foo.ofx.bundle/Contents/Linux-x86-64/lib", "./../Libraries/libfoo.so.1"},
      {Item::Link, "Foo.ofx.bundle/Contents/longest", longest},
  };
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(links::kind_name(zip));
    Sandbox box;
    auto r = links::extract(zip, box, items);
    ASSERT_TRUE(r) << r.error().to_string();
    for (const Item& item : items) {
      if (item.kind != Item::Link) continue;
      std::error_code ec;
      // The texts are long: only the link's path is shown.
      EXPECT_TRUE(fs::read_symlink(box.dest / item.path, ec) == item.text) << item.path << ": " << ec.message();
    }
    const fs::path contents = box.dest / "Foo.ofx.bundle/Contents";
    EXPECT_EQ(test::read_file(contents / "Libraries/libfoo.so.1"), "library");
    EXPECT_EQ(test::read_file(contents / "Resources/Foo.png"), "icon");
    EXPECT_EQ(test::read_file(contents / "current-lib"), "library");
    EXPECT_EQ(test::read_file(contents / "Linux-x86-64/lib"), "library");
    EXPECT_TRUE(box.outside().empty()) << ::testing::PrintToString(box.outside());
    // The later steps take the bundle as it is.
    auto found = installer::find_bundle(box.dest);
    ASSERT_TRUE(found);
    EXPECT_TRUE(installer::check_bundle_links(*found));
  }
}

// A link that leads out, or that the system could not keep, is refused
// naming the entry; an entry is never written through a link an earlier
// entry made.
TEST(ArchiveLinks, LinksLeadingOutAndEntriesThroughLinksAreRefused) {
  using links::Item;
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string error;                 // after "Failed to extract the downloaded package: "
    std::vector<std::string> never{};  // paths below the destination that must not exist
    bool zip_only = false;             // tar skips the entry or cannot hold the text
  };
  const std::string too_long = links::long_text(4096);
  const std::vector<Item> sub_and_link = {{Item::Folder, "sub"}, {Item::Link, "l", "sub"}};
  auto then = [&](Item item) {
    std::vector<Item> items = sub_and_link;
    items.push_back(std::move(item));
    return items;
  };
  const Case cases[] = {
      {"an empty target", {{Item::Link, "a/l", ""}}, "a/l is a symbolic link with an empty target", {"a/l"}},
      {"an absolute target", {{Item::Link, "a/l", "/etc/passwd"}}, "a/l links to /etc/passwd, outside the package",
       {"a/l"}},
      {"a \"..\" chain climbing out", {{Item::Link, "a/b/l", "../../../x"}},
       "a/b/l links to ../../../x, outside the package", {"a/b/l"}},
      {"\"..\" after a folder that may be a link",
       {{Item::Link, "up", "."}, {Item::Link, "a/l", "up/../../x"}},
       "a/l links to up/../../x, outside the package", {"a/l"}},
      {"a text longer than PATH_MAX allows", {{Item::Link, "l", too_long}},
       "l is a symbolic link of 4096 bytes, more than the 4095 that PATH_MAX allows", {"l"}},
      {"a text holding NUL", {{Item::Link, "l", std::string("a\0b", 3)}},
       "l is a symbolic link whose target holds a NUL byte", {"l"}, true},
      {"a file through a link", then({Item::File, "l/f", "x"}),
       "l is a symbolic link; nothing is unpacked through one", {"sub/f"}},
      {"a folder through a link", then({Item::Folder, "l/inner"}),
       "l is a symbolic link; nothing is unpacked through one", {"sub/inner"}},
      {"a link through a link", then({Item::Link, "l/x", "y"}),
       "l is a symbolic link; nothing is unpacked through one", {"sub/x"}},
      {"a name stepping back through a link", then({Item::File, "l/../x", "x"}),
       "l is a symbolic link; nothing is unpacked through one", {"x"}, true},
  };
  for (const bool zip : {true, false}) {
    for (const Case& c : cases) {
      if (c.zip_only && !zip) continue;
      SCOPED_TRACE(std::string(links::kind_name(zip)) + ": " + c.what);
      Sandbox box;
      EXPECT_EQ(refusal(links::extract(zip, box, c.items)), "Failed to extract the downloaded package: " + c.error);
      for (const std::string& path : c.never) EXPECT_FALSE(fs::exists(fs::symlink_status(box.dest / path))) << path;
      EXPECT_TRUE(box.outside().empty()) << ::testing::PrintToString(box.outside());
    }
  }
}

}  // namespace
