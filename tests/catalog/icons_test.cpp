/*
 * Tests how catalog icons are recognised and turned into something displayable. image_mime is
 * checked against a table of byte signatures, file names and SVG contents. present_icon is checked
 * on absent, web, data and local addresses, with the stderr notice it prints when it skips an
 * icon. Local reads are bounded by MAX_ICON_BYTES and refuse directories, FIFOs and devices
 * without blocking.
 */
#include "catalog/icons.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;

// Eight signature bytes followed by filler; image_mime takes this as image/png whatever the name.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

TEST(ImageMime, SignaturesThenSvgRules) {
  struct Case {
    const char* path;
    std::string bytes;
    std::optional<std::string> mime;
  };
  // Signatures are checked before the name. SVG needs a ".svg" name (any case, a trailing slash
  // ignored, not a lone ".svg" or ".svgz") and valid UTF-8 content with an svg element. It must
  // also have no script tag in any case, even inside a comment.
  const Case cases[] = {
      {"logo.png", kPng, "image/png"},
      {"logo.svg", kPng, "image/png"},  // the signature beats the name
      {"a", std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"a", "\xFF\xD8\xFF", "image/jpeg"},
      {"a", "GIF87a", "image/gif"},
      {"a", "GIF89a....", "image/gif"},
      {"a", "GIF88a....", std::nullopt},
      {"a", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"a", "RIFF\x01\x02\x03\x04WEBX....", std::nullopt},
      {"icons/logo.svg", kSvg, "image/svg+xml"},
      {"LOGO.SVG", "<SVG VIEWBOX=\"0 0 1 1\"></SVG>", "image/svg+xml"},
      {"logo.xml", kSvg, std::nullopt},
      {"logo.svgz", kSvg, std::nullopt},
      {".svg", kSvg, std::nullopt},  // a leading dot is no extension
      {"dir.svg/", kSvg, "image/svg+xml"},
      {"logo.svg", "<svg><ScRiPt>alert(1)</script></svg>", std::nullopt},
      {"logo.svg", "<svg><!-- <script> --></svg>", std::nullopt},
      {"logo.svg", "<svg>\xFF</svg>", std::nullopt},  // not UTF-8
      {"logo.svg", "<html></html>", std::nullopt},
      {"logo.txt", "hello", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog::image_mime(c.path, c.bytes), c.mime) << c.path << " " << c.bytes;
}

class PresentIconTest : public ::testing::Test {
 protected:
  // Captures stderr around present_icon. Without err, nothing may have been printed, so a silent
  // success is asserted by default.
  std::optional<std::string> present(const std::optional<std::string>& address, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto out = catalog::present_icon(address);
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (err) *err = printed;
    else EXPECT_EQ(printed, "");
    return out;
  }
  test::TempDir dir_;
};

// Absent stays absent, and web and data addresses are returned unchanged without being read.
TEST_F(PresentIconTest, PassesAbsentWebAndDataAddresses) {
  EXPECT_EQ(present(std::nullopt), std::nullopt);
  for (std::string address : {"https://h.test/icon.png", "http://h.test/i.png", "data:image/png;base64,AAAA"})
    EXPECT_EQ(present(address), address);
}

TEST_F(PresentIconTest, EncodesLocalFilesByPathOrFileAddress) {
  ASSERT_TRUE(test::write_file(dir_ / "icon.png", kPng));
  const std::string expected = "data:image/png;base64," + base::base64_encode(kPng);
  EXPECT_EQ(present((dir_ / "icon.png").string()), expected);
  EXPECT_EQ(present("file://" + (dir_ / "icon.png").string()), expected);
}

// A file of exactly MAX_ICON_BYTES is encoded. One byte more is skipped, and the message gives the
// limit as 524288.
TEST_F(PresentIconTest, SizeBound) {
  std::string exact = kPng + std::string(catalog::MAX_ICON_BYTES - kPng.size(), 'x');
  ASSERT_TRUE(test::write_file(dir_ / "exact.png", exact));
  ASSERT_TRUE(test::write_file(dir_ / "over.png", exact + "x"));
  EXPECT_EQ(present((dir_ / "exact.png").string()), "data:image/png;base64," + base::base64_encode(exact));
  std::string err;
  EXPECT_EQ(present((dir_ / "over.png").string(), &err), std::nullopt);
  EXPECT_EQ(err, "Skipping icon " + (dir_ / "over.png").string() + ": larger than 524288 bytes\n");
}

TEST_F(PresentIconTest, DropsWhatCannotBeShown) {
  ASSERT_TRUE(test::write_file(dir_ / "logo.xml", kSvg));
  std::string err;
  EXPECT_EQ(present((dir_ / "logo.xml").string(), &err), std::nullopt);
  EXPECT_EQ(err, "Skipping icon " + (dir_ / "logo.xml").string() + ": not a supported image\n");

  EXPECT_EQ(present("file://" + (dir_ / "missing.png").string(), &err), std::nullopt);
  EXPECT_EQ(err, "Skipping icon " + (dir_ / "missing.png").string() + ": No such file or directory\n");

  std::filesystem::create_directories(dir_ / "folder.png");
  EXPECT_EQ(present((dir_ / "folder.png").string(), &err), std::nullopt);
  EXPECT_EQ(err, "Skipping icon " + (dir_ / "folder.png").string() + ": Is a directory\n");
}

// Each special file is skipped as not regular, without reading /dev/zero without end or waiting on
// the FIFO.
TEST_F(PresentIconTest, SpecialFilesNeitherHangNorFillMemory) {
  const std::string fifo = (dir_ / "icon.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), fifo}) {
    std::optional<std::string> shown;
    std::string err;
    ASSERT_TRUE(test::returns_before_a_writer_comes(fifo, [&] { shown = present("file://" + path, &err); }))
        << path << " waited for a writer";
    EXPECT_EQ(shown, std::nullopt) << path;
    EXPECT_EQ(err, "Skipping icon " + path + ": Not a regular file\n");
  }
}

}  // namespace
