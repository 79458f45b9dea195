// The page this build embeds, served through the real table.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"

namespace {

// The origin given to serve_page_file; the addresses below use the same scheme and host.
constexpr std::string_view kOrigin = "vellmoor://localhost";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The value of the first attribute `name="..."` whose value starts with
// "/assets/" and ends with `extension`.
std::string asset_named(const std::string& html, std::string_view name, std::string_view extension) {
  const std::string opening = std::string(name) + "=\"/assets/";
  // Visits each place where name="/assets/ occurs. start skips the attribute name, the equals sign
  // and the quote (name.size() + 2), so for src="/assets/a.js" the value keeps its leading
  // /assets/. Searching again from at + 1 avoids matching the same spot twice, and an unclosed
  // quote ends the scan.
  for (std::size_t at = html.find(opening); at != std::string::npos; at = html.find(opening, at + 1)) {
    const std::size_t start = at + name.size() + 2;
    const std::size_t end = html.find('"', start);
    if (end == std::string::npos) break;
    std::string value = html.substr(start, end - start);
    if (value.ends_with(extension)) return value;
  }
  return {};
}

// Every embedded file must be non-empty, must use a 22-bit-window Brotli header and must decode
// through lookup under its own path.
TEST(EmbeddedPage, EveryFileIsAWholeBrotliStreamWithA22BitWindow) {
  const auto page = config::embedded_page_files();
  ASSERT_FALSE(page.all_files().empty());
  for (const auto& file : page.all_files()) {
    ASSERT_FALSE(file.stored.empty()) << file.path;
    // The stream header's window bits: "1" then 22 - 17 = 5 in three bits.
    EXPECT_EQ(file.stored[0] & 0x0F, 0x0B) << file.path;
    EXPECT_TRUE(page.lookup(file.path)) << file.path;
  }
}

TEST(EmbeddedPage, ServesTheEntryDocumentItsAssetsAndTheNotices) {
  const auto page = config::embedded_page_files();
  // The root address resolves to the entry document.
  auto entry = shell::serve_page_file(page, "vellmoor://localhost/", kOrigin);
  ASSERT_EQ(entry.status, 200);
  EXPECT_EQ(entry.content_type, "text/html");
  const std::string html = text(entry.body);
  EXPECT_TRUE(html.starts_with("<!doctype html>") || html.starts_with("<!DOCTYPE html>")) << html;
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  // The entry document is the only file that names the hashed assets.
  const std::string script = asset_named(html, "src", ".js");
  const std::string style = asset_named(html, "href", ".css");
  ASSERT_FALSE(script.empty()) << html;
  ASSERT_FALSE(style.empty()) << html;
  // The script and style are fetched by the names the entry document gives, so the test follows
  // whatever hashes this build produced.
  auto js = shell::serve_page_file(page, "vellmoor://localhost" + script, kOrigin);
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_GT(js.body.size(), 1000u);
  auto css = shell::serve_page_file(page, "vellmoor://localhost" + style, kOrigin);
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_FALSE(css.body.empty());

  auto notices = shell::serve_page_file(page, "vellmoor://localhost/third-party-notices.txt", kOrigin);
  EXPECT_EQ(notices.content_type, "text/plain");
  EXPECT_TRUE(text(notices.body).starts_with("Vellmoor Plugins")) << text(notices.body).substr(0, 80);

  // An asset name from another build is not stored, so the answer is the entry document itself.
  auto old_asset = shell::serve_page_file(page, "vellmoor://localhost/assets/index-00000000.js", kOrigin);
  EXPECT_EQ(text(old_asset.body), html);
}

}  // namespace
