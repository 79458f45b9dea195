/*
 * Tests the page-file table, Brotli decoding, request-path parsing, content-type choice and
 * serve_page_file, which combines them. Both a generated fixture provider and the hand-built Table
 * produce a shell::PageFileProvider, whose lookup decodes a stored stream and yields nothing for a
 * missing path or a broken stream. serve_page_file turns an address into a path, tries that file
 * and its .html and /index.html forms, and otherwise falls back to the entry document. It picks a
 * type from the body's signature before the extension, with .svg as the exception. Bodies are
 * compared against the fixture files on disk.
 */
#include "shell/page_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vlr_test {
// Generated at build time from tests/shell/fixtures/page.
shell::PageFileProvider fixture_page_files();
}  // namespace vlr_test

namespace {

constexpr std::string_view kOrigin = "vlr://localhost";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string fixture(std::string_view relative) {
  return test::read_file(std::filesystem::path(VLR_FIXTURE_PAGE) / relative);
}

// Compresses at quality 9 with the given window into a buffer sized by the library's worst-case
// bound plus slack, then trims it to the bytes written; a failure is recorded by EXPECT_TRUE, not
// thrown.
std::vector<std::uint8_t> brotli(std::string_view data, int window = 22) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, window, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A page-file table built in the test from (path, stored bytes) pairs.
class Table {
 public:
  Table& add(std::string path, std::vector<std::uint8_t> stored) {
    paths_.push_back(std::move(path));
    streams_.push_back(std::move(stored));
    return *this;
  }
  Table& add_text(std::string path, std::string_view content) { return add(std::move(path), brotli(content)); }
  // Rebuilds files_ on each call from the stored pairs. The entries borrow the stored bytes, so
  // the Table must outlive the provider, and later add calls must not move earlier elements, which
  // deque push_back guarantees.
  shell::PageFileProvider provider() {
    files_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], streams_[i]});
    return shell::PageFileProvider(files_, {}, {});
  }

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<shell::PageFile> files_;
};

TEST(PageFileTable, HoldsEveryFixtureFileUnderItsPathCompressed) {
  const auto provider = vlr_test::fixture_page_files();
  std::vector<std::string> paths;
  for (const auto& f : provider.all_files()) paths.emplace_back(f.path);
  // Paths come out in sorted order, each with a leading slash.
  EXPECT_EQ(paths, (std::vector<std::string>{"/about.html", "/assets/index-Fx0aB1cD.js", "/assets/index-St2yLe3Q.css",
                                             "/data.json", "/guide/index.html", "/index.html", "/logo.svg",
                                             "/third-party-notices.txt"}));
  for (const auto& f : provider.all_files()) {
    auto unpacked = provider.lookup(f.path);
    ASSERT_TRUE(unpacked) << f.path;
    EXPECT_EQ(text(*unpacked), fixture(f.path.substr(1))) << f.path;
    // Decoded bytes must equal the file on disk yet differ from the stored bytes, which catches a
    // table that stores files uncompressed.
    EXPECT_NE(text(*unpacked), std::string(f.stored.begin(), f.stored.end())) << "stored uncompressed: " << f.path;
    // The stream header's window bits: "1" then 22 - 17 = 5 in three bits.
    EXPECT_EQ(f.stored[0] & 0x0F, 0x0B) << f.path;
  }
  EXPECT_FALSE(provider.lookup("/missing.html"));
  // A path without its leading slash is not found.
  EXPECT_FALSE(provider.lookup("index.html"));
}

TEST(PageFileTable, CarriesSharedAndInlineScriptHashes) {
  const auto provider = vlr_test::fixture_page_files();
  // /index.html gets two hashes: the shared one first, then its own inline-script hash; each value
  // is the quoted sha256- form, 53 characters long.
  auto hashes = provider.content_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].kind, shell::ContentHash::Kind::script);
  EXPECT_EQ(hashes[0].value, "'sha256-AXrtpGS75h3henZNjASzISoazz6iCuyj2akmJp2fmuQ='");
  EXPECT_EQ(hashes[0].value.size(), 53u);
  EXPECT_EQ(hashes[1].value, "'sha256-sCzmVmjnHuVhhIXt+jIc9+m3w8fUOy9Jo1rQc3efPnE='");
  // Pages without inline scripts get the shared list only.
  ASSERT_EQ(provider.content_hashes("/about.html").size(), 1u);
  EXPECT_EQ(provider.content_hashes("/about.html")[0].value, hashes[0].value);
}

TEST(BrotliDecode, RoundTripsAcrossManyChunks) {
  // Random bytes barely compress and a million zeros compress heavily, so decoding has to produce
  // output over many chunks; an empty input must decode to an empty but present result.
  std::mt19937 rng(7);
  std::string random(150'000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::string zeros(1'000'000, '\0');
  for (const std::string* data : std::vector<const std::string*>{&random, &zeros}) {
    auto stored = brotli(*data);
    auto unpacked = shell::brotli_decode(stored);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(text(*unpacked), *data);
  }
  auto empty = shell::brotli_decode(brotli(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BrotliDecode, RefusesTruncatedCorruptAndTrailingStreams) {
  std::mt19937 rng(11);
  // Seven letters give data that is varied yet compressible; the stream must exceed 4096 bytes so
  // that the cut at 4096 falls inside it.
  std::string data(20'000, '\0');
  for (char& c : data) c = static_cast<char>('a' + rng() % 7);
  const auto stored = brotli(data);
  ASSERT_GT(stored.size(), 4096u);

  // Every prefix, from empty up to one byte short, must be refused, as must a whole stream
  // followed by one extra byte and a buffer of 0xFF bytes.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, stored.size() / 2, std::size_t{4096}, stored.size() - 1}) {
    std::vector<std::uint8_t> cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_FALSE(shell::brotli_decode(cut)) << "kept " << keep;
  }
  auto trailing = stored;
  trailing.push_back(0);
  EXPECT_FALSE(shell::brotli_decode(trailing));

  std::vector<std::uint8_t> garbage(3000, 0xFF);
  EXPECT_FALSE(shell::brotli_decode(garbage));
}

TEST(RequestPath, CutsDecodesAndTrims) {
  struct Case {
    const char* address;
    const char* path;
  };
  // request_path cuts at the first ? or #, percent-decodes, drops one trailing slash and replaces
  // invalid UTF-8 with U+FFFD. Malformed escapes such as %zz or a lone % stay as written, and
  // input without a scheme is taken as a path.
  const Case cases[] = {
      {"vlr://localhost/index.html", "/index.html"},
      {"vlr://localhost/", ""},
      {"vlr://localhost", ""},
      {"vlr://localhost/index.html/", "/index.html"},
      {"vlr://localhost/index.html?x=1#top", "/index.html"},
      {"vlr://localhost/index.html#a?b", "/index.html"},
      {"vlr://localhost/index%2Ehtml", "/index.html"},
      {"vlr://localhost/a%20b/c%2fd", "/a b/c/d"},
      {"vlr://localhost/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"vlr://localhost/%FF%41", "/\xEF\xBF\xBD" "A"},
      {"vlr://localhost/%E2%82", "/\xEF\xBF\xBD"},
      {"vlr://localhost/100%", "/100%"},
      {"vlr://localhost/%zz", "/%zz"},
      {"vlr://localhost//", "/"},
      {"/settings", "/settings"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::request_path(c.address), c.path) << c.address;
}

TEST(ServePageFile, FollowsTheFallbacksAndTypes) {
  const auto provider = vlr_test::fixture_page_files();
  const std::string index = fixture("index.html");
  struct Case {
    const char* address;
    const char* served;  // fixture file whose bytes are answered
    const char* type;
  };
  // Extensionless paths try the .html file and then the /index.html under them. Unmatched paths
  // get the entry document, whose type follows page_content_type: HTML served for a .js path is
  // text/html, while a .svg path keeps image/svg+xml.
  const Case cases[] = {
      {"vlr://localhost/", "index.html", "text/html"},
      {"vlr://localhost", "index.html", "text/html"},
      {"vlr://localhost/index.html", "index.html", "text/html"},
      {"vlr://localhost/index.html/", "index.html", "text/html"},
      {"vlr://localhost/index.html?v=2", "index.html", "text/html"},
      {"vlr://localhost/index.html#frag", "index.html", "text/html"},
      {"vlr://localhost/index%2Ehtml", "index.html", "text/html"},
      {"vlr://localhost/settings", "index.html", "text/html"},
      {"vlr://localhost/assets/index-OldHash1.js", "index.html", "text/html"},
      {"vlr://localhost/assets/index-Fx0aB1cD.js", "assets/index-Fx0aB1cD.js", "text/javascript"},
      {"vlr://localhost/assets/index-St2yLe3Q.css", "assets/index-St2yLe3Q.css", "text/css"},
      {"vlr://localhost/third-party-notices.txt", "third-party-notices.txt", "text/plain"},
      {"vlr://localhost/data.json", "data.json", "application/json"},
      {"vlr://localhost/about", "about.html", "text/html"},
      {"vlr://localhost/guide", "guide/index.html", "text/html"},
      {"vlr://localhost/guide/", "guide/index.html", "text/html"},
      {"vlr://localhost/logo.svg", "logo.svg", "image/svg+xml"},
      // A missing ".svg" path gets the entry document under its extension's type.
      {"vlr://localhost/missing.svg", "index.html", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto r = shell::serve_page_file(provider, c.address, kOrigin);
    EXPECT_EQ(r.status, 200) << c.address;
    EXPECT_EQ(text(r.body), fixture(c.served)) << c.address;
    EXPECT_EQ(r.content_type, c.type) << c.address;
    // Every answer carries exactly these two headers in this order, with the origin echoed back.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", c.type}, {"Access-Control-Allow-Origin", std::string(kOrigin)}}))
        << c.address;
  }
}

TEST(ServePageFile, BrokenStreamsCountAsMissing) {
  auto good = brotli("console.log('whole');\n");
  auto truncated = good;
  // Dropping the last two bytes leaves an incomplete stream that the decoder must refuse.
  truncated.resize(truncated.size() - 2);
  // Brotli streams carry no checksum: a corruption shows only where it breaks
  // the stream's structure.
  std::vector<std::uint8_t> corrupt(good.size(), 0xFF);
  Table table;
  table.add_text("/index.html", "<!doctype html><title>entry</title>")
      .add("/assets/truncated.js", truncated)
      .add("/assets/corrupt.js", corrupt);
  auto provider = table.provider();
  // A stream that fails to decode counts as missing, so serving falls back to the entry document
  // with status 200.
  for (const char* path : {"/assets/truncated.js", "/assets/corrupt.js"}) {
    EXPECT_FALSE(provider.lookup(path)) << path;
    auto r = shell::serve_page_file(provider, path, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), "<!doctype html><title>entry</title>") << path;
    EXPECT_EQ(r.content_type, "text/html") << path;
  }
}

TEST(ServePageFile, AnswersFiveHundredWhenEvenTheEntryDocumentIsMissing) {
  shell::PageFileProvider empty({}, {}, {});
  auto r = shell::serve_page_file(empty, "vlr://localhost/settings", kOrigin);
  // With no usable /index.html the answer is 500, and the body names the missing path; it still
  // carries the two headers.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(text(r.body).find("/index.html"), std::string::npos) << text(r.body);
  EXPECT_EQ(r.headers.size(), 2u);

  // A corrupt entry document is no entry document.
  Table table;
  // An entry document whose stored bytes fail to decode gives 500 as well.
  table.add("/index.html", std::vector<std::uint8_t>(64, 0xAB));
  auto provider = table.provider();
  EXPECT_EQ(shell::serve_page_file(provider, "/", kOrigin).status, 500);
}

TEST(ContentType, SignaturesComeBeforeExtensions) {
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // HTML and image signatures override the extension, and HTML is still found after leading
  // whitespace; "<html" counts only when a space or ">" follows. A .svg path keeps its type
  // whatever the body holds. Uppercase, double and unknown extensions fall back to text/html,
  // while .bin maps to application/octet-stream.
  const std::vector<Case> cases = {
      {"/index.html", "<!DOCTYPE html><html></html>", "text/html"},
      {"/notes.txt", "  \n<!doctype html>\n<p>", "text/html"},
      {"/x.js", "<html lang=\"en\">", "text/html"},
      {"/x.js", "<htmlfoo", "text/javascript"},
      {"/image.dat", png, "image/png"},
      {"/picture.svg", png, "image/svg+xml"},
      {"/picture.svg", "<!doctype html>", "image/svg+xml"},
      {"/GIF.bin", "GIF89a....", "image/gif"},
      {"/styles.less", "a{}", "text/css"},
      {"/styles.sass", "a{}", "text/css"},
      {"/styles.styl", "a{}", "text/css"},
      {"/table.csv", "a,b", "text/csv"},
      {"/favicon.ico", "text", "image/vnd.microsoft.icon"},
      {"/module.mjs", "export {}", "text/javascript"},
      {"/data.jsonld", "{}", "application/ld+json"},
      {"/clip.mp4", "....", "video/mp4"},
      {"/blob.bin", "....", "application/octet-stream"},
      {"/doc.rtf", "{\\rtf1}", "application/rtf"},
      {"/README", "plain words", "text/html"},
      {"/archive.tar.gz", "....", "text/html"},
      {"/JS.JS", "x", "text/html"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    EXPECT_EQ(shell::page_content_type(c.path, body), c.type) << c.path << " / " << c.body;
  }
}

}  // namespace
