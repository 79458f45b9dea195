#include "catalog/fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog_fixture.hpp"
#include "models/ui_error.hpp"
#include "support/loopback_server.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a client with the catalog's settings. It throws on failure, so a fixture or test that
// cannot get a client stops at construction instead of running with none.
net::Client client() {
  auto built = catalog::build_client();
  if (!built) throw std::runtime_error(built.error().to_string());
  return std::move(*built);
}

// Each test starts with a server holding a one-entry index at /c/index.json. Members are destroyed
// in reverse order, so client_ goes before server_.
class FetchJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.put("/c/index.json", test::index_json({test::entry("grain", "grain/manifest.json")}));
    server_.start();
  }
  test::CatalogServer server_;
  net::Client client_ = client();
  test::TempDir dir_;
};

// One request must reach the server, carrying the fixed user agent and a no-cache header. The
// constant is checked too, so the header cannot drift from it.
TEST_F(FetchJsonTest, SendsUserAgentAndNoCacheAndParses) {
  auto index = catalog::fetch_json<models::PluginCatalogIndex>(client_, server_.url("/c/index.json"));
  ASSERT_TRUE(index) << index.error().to_string();
  ASSERT_EQ(index->plugins.size(), 1u);
  EXPECT_EQ(index->plugins[0].manifest_url, "grain/manifest.json");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "VellmoorPlugins/0.5.0");
  EXPECT_EQ(seen[0].cache_control, "no-cache");
  EXPECT_EQ(catalog::USER_AGENT, "VellmoorPlugins/0.5.0");
}

TEST_F(FetchJsonTest, FollowsRedirects) {
  test::LoopbackServer mover;
  const std::string target = server_.url("/c/index.json");
  mover.http().Get("/old.json", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  mover.start();
  net::Client own = client();  // gone before the server, which then needs not wait for its connection
  auto index = catalog::fetch_json<models::PluginCatalogIndex>(own, mover.url("/old.json"));
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->plugins.size(), 1u);
}

// A chain of one entry means the status error is returned without any added context.
TEST_F(FetchJsonTest, StatusErrorsComeBackAlone) {
  const std::string url = server_.url("/missing.json");
  auto missing = catalog::fetch_json<models::PluginManifest>(client_, url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "HTTP status 404 Not Found for url (" + url + ")");
  EXPECT_EQ(missing.error().chain().size(), 1u);
}

// A 204 with an empty body is not treated as success. It reaches the parser, whose end-of-input
// message follows the "Failed to parse JSON" context in the chain.
TEST_F(FetchJsonTest, NoContentIsParsedAndFails) {
  server_.put("/empty.json", "", 204);
  const std::string url = server_.url("/empty.json");
  auto empty = catalog::fetch_json<models::PluginManifest>(client_, url);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Failed to parse JSON from " + url);
  EXPECT_THAT(empty.error().to_string(), HasSubstr("EOF while parsing a value"));
}

// The same bytes are decoded lossily when fetched over HTTP but rejected when read from a file, so
// the two paths are checked one after the other.
TEST_F(FetchJsonTest, InvalidUtf8IsReplacedOverHttpButRefusedFromAFile) {
  models::PluginManifest m = test::manifest("grain", "1.0.0");
  m.summary = "caf\xFF!";
  std::string text = json::to_string(m);
  ASSERT_TRUE(text.find("caf\xEF\xBF\xBD!") != std::string::npos);  // the writer already replaced it
  // Puts the invalid byte back into the serialised text. The 7 bytes replaced are "caf", the
  // three-byte replaced sequence and "!".
  const std::string raw = text.replace(text.find("caf\xEF\xBF\xBD!"), 7, "caf\xFF!");
  server_.put("/m.json", raw);
  auto web = catalog::fetch_json<models::PluginManifest>(client_, server_.url("/m.json"));
  ASSERT_TRUE(web) << web.error().to_string();
  EXPECT_EQ(web->summary, "caf\xEF\xBF\xBD!");

  ASSERT_TRUE(test::write_file(dir_ / "m.json", raw));
  const std::string address = "file://" + (dir_ / "m.json").string();
  auto local = catalog::fetch_json<models::PluginManifest>(client_, address);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().to_string(), "Failed to read " + address + ": stream did not contain valid UTF-8");
}

TEST_F(FetchJsonTest, LocalPathsAndFileAddresses) {
  ASSERT_TRUE(test::write_file(dir_ / "index.json", test::index_json({})));
  for (const std::string& address : {(dir_ / "index.json").string(), "file://" + (dir_ / "index.json").string()}) {
    auto index = catalog::fetch_json<models::PluginCatalogIndex>(client_, address);
    ASSERT_TRUE(index) << address << ": " << index.error().to_string();
    EXPECT_TRUE(index->plugins.empty());
  }
  auto bare = catalog::fetch_json<models::PluginCatalogIndex>(client_, "file://");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(), "Failed to read file://: No such file or directory");

  // Text after a complete JSON value is an error, not ignored. The parse context comes first in
  // the chain.
  ASSERT_TRUE(test::write_file(dir_ / "bad.json", "{\"plugins\": [] } x"));
  const std::string bad = (dir_ / "bad.json").string();
  auto trailing = catalog::fetch_json<models::PluginCatalogIndex>(client_, bad);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().chain().front(), "Failed to parse JSON from " + bad);
  EXPECT_THAT(trailing.error().to_string(), HasSubstr("trailing characters at line 1 column"));
}

// The limit is inclusive: a document of exactly MAX_DOCUMENT_BYTES loads, while one byte more
// fails. The error wording differs for HTTP and for files.
TEST_F(FetchJsonTest, DocumentsAreReadUpToTheLimitAndNoFurther) {
  // An empty index padded with blanks to the limit, and one byte more.
  const std::string empty = R"({"plugins": []})";
  // The 15-byte empty index is padded with spaces, so full.size() equals MAX_DOCUMENT_BYTES and
  // the padding is still valid JSON whitespace.
  const std::string full = empty + std::string(catalog::MAX_DOCUMENT_BYTES - empty.size(), ' ');
  server_.put("/full.json", full);
  server_.put("/over.json", full + " ");
  ASSERT_TRUE(test::write_file(dir_ / "full.json", full));
  ASSERT_TRUE(test::write_file(dir_ / "over.json", full + " "));
  const std::string limit = "the file exceeds the limit of 32 MiB";
  for (const std::string& address : {server_.url("/full.json"), (dir_ / "full.json").string()}) {
    auto index = catalog::fetch_json<models::PluginCatalogIndex>(client_, address);
    ASSERT_TRUE(index) << address << ": " << index.error().to_string();
    EXPECT_TRUE(index->plugins.empty());
  }
  const std::string web = server_.url("/over.json");
  auto over_web = catalog::fetch_json<models::PluginCatalogIndex>(client_, web);
  ASSERT_FALSE(over_web);
  EXPECT_EQ(over_web.error().to_string(),
            "error reading response body for url (" + web + "): the response body exceeds the limit of 32 MiB");
  const std::string local = "file://" + (dir_ / "over.json").string();
  auto over_local = catalog::fetch_json<models::PluginCatalogIndex>(client_, local);
  ASSERT_FALSE(over_local);
  EXPECT_EQ(over_local.error().to_string(), "Failed to read " + local + ": the file exceeds the limit of 32 MiB");
}

// A catalog address may name a FIFO or a device: reading it must neither
// wait for a writer nor take what a device hands out.
TEST_F(FetchJsonTest, LocalAddressesOfSpecialFilesAreRefusedAtOnce) {
  const std::filesystem::path fifo = dir_ / "index.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both path forms of the FIFO and both forms of a device are tried. Each must fail with the same
  // "Not a regular file" message.
  for (const std::string& address : {fifo.string(), "file://" + fifo.string(), std::string("/dev/zero"),
                                     std::string("file:///dev/null")}) {
    base::Result<models::PluginCatalogIndex> index;
    // Wrapped in returns_before_a_writer_comes so that a read which blocks on the FIFO is reported
    // for this address instead of passing.
    ASSERT_TRUE(test::returns_before_a_writer_comes(
        fifo, [&] { index = catalog::fetch_json<models::PluginCatalogIndex>(client_, address); }))
        << address << " waited for a writer";
    ASSERT_FALSE(index) << address;
    EXPECT_EQ(index.error().to_string(), "Failed to read " + address + ": Not a regular file");
  }
}

// The refused connection's error must still classify as network_unavailable after extra context is
// added on top of it.
TEST(FetchErrors, NetworkFailuresClassifyAsNetwork) {
  net::Client c = client();
  const test::RefusingPort closed;
  const std::string url = closed.url("/index.json");
  auto refused = catalog::fetch_json<models::PluginCatalogIndex>(c, url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("error sending request for url (" + url + "): error trying to connect"));
  auto record = models::UiError::from_error("catalog", refused.error().context("Failed to load the catalog index from " + url));
  EXPECT_EQ(record.code, "network_unavailable");
}

// A stored catalog_url is used only while developer_mode is set, and then as stored, leading blank
// included. Clearing it falls back to the default.
TEST(EffectiveCatalogUrl, StoredAddressCountsOnlyInDeveloperMode) {
  settings::Settings s;
  EXPECT_EQ(catalog::effective_catalog_url(s), catalog::DEFAULT_CATALOG_URL);
  s.catalog_url = " http://127.0.0.1/x.json";
  EXPECT_EQ(catalog::effective_catalog_url(s), catalog::DEFAULT_CATALOG_URL);
  s.developer_mode = true;
  EXPECT_EQ(catalog::effective_catalog_url(s), " http://127.0.0.1/x.json");
  s.catalog_url.reset();
  EXPECT_EQ(catalog::effective_catalog_url(s), catalog::DEFAULT_CATALOG_URL);
  EXPECT_THAT(std::string(catalog::DEFAULT_CATALOG_URL), StartsWith("https://"));
  EXPECT_THAT(std::string(catalog::DEFAULT_CATALOG_URL), testing::EndsWith("/catalog/index.json"));
}

// For Beta, a non-blank beta_manifest_url replaces manifest_url, untrimmed. In either outcome the
// result has beta_manifest_url cleared, and Stable returns the entry unchanged.
TEST(EntryForChannel, BetaTakesANonBlankBetaManifest) {
  models::CatalogEntry e = test::entry("grain", "stable.json");
  e.beta_manifest_url = "beta.json";
  EXPECT_EQ(catalog::entry_for_channel(e, settings::Channel::Stable), e);
  auto beta = catalog::entry_for_channel(e, settings::Channel::Beta);
  EXPECT_EQ(beta.manifest_url, "beta.json");
  EXPECT_EQ(beta.beta_manifest_url, std::nullopt);
  e.beta_manifest_url = " \t\xE3\x80\x80";  // blanks only
  beta = catalog::entry_for_channel(e, settings::Channel::Beta);
  EXPECT_EQ(beta.manifest_url, "stable.json");
  EXPECT_EQ(beta.beta_manifest_url, std::nullopt);
  e.beta_manifest_url = " beta2.json ";  // used untrimmed
  EXPECT_EQ(catalog::entry_for_channel(e, settings::Channel::Beta).manifest_url, " beta2.json ");
}

// Entry icons resolve against the index address, and manifest icons and notes against the manifest
// address. manifest_url stays relative. Download addresses change only in resolve_package_sources,
// and an absent one stays absent.
TEST(ResolveAddresses, PresentationAndPackages) {
  models::CatalogEntry e = test::entry("grain", "grain/manifest.json");
  e.icon_url = "icons/grain.png";
  models::PluginManifest m = test::manifest("grain", "1.0.0");
  m.icon_url = "icon.png";
  m.release_notes_url = "notes.html";
  m.platforms.push_back(test::other_package());
  m.platforms.back().download_url.reset();
  catalog::resolve_presentation("https://h.test/c/index.json", "https://h.test/c/grain/manifest.json", e, m);
  EXPECT_EQ(e.icon_url, "https://h.test/c/icons/grain.png");
  EXPECT_EQ(e.manifest_url, "grain/manifest.json");
  EXPECT_EQ(m.icon_url, "https://h.test/c/grain/icon.png");
  EXPECT_EQ(m.release_notes_url, "https://h.test/c/grain/notes.html");
  EXPECT_EQ(m.platforms[0].download_url, "pkg.tar.gz");  // packages are separate
  catalog::resolve_package_sources(m, "https://h.test/c/grain/manifest.json");
  EXPECT_EQ(m.platforms[0].download_url, "https://h.test/c/grain/pkg.tar.gz");
  EXPECT_EQ(m.platforms[1].download_url, std::nullopt);
}

// The host is linux x86_64. The first match wins, and the platform name is compared without case,
// with "Universal" accepted as the arch, so first beats the exact second. An empty list fails too.
TEST(SelectPackage, FirstMatchForThisHost) {
  auto none = catalog::select_package({test::other_package()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "No package for linux x86_64");
  EXPECT_EQ(models::UiError::from_error("versions", none.error()).code, "unsupported_platform");
  EXPECT_FALSE(catalog::select_package({}));

  auto first = test::linux_package("/a", "A.ofx.bundle");
  first.platform = "LINUX";
  first.arch = "Universal";
  auto second = test::linux_package("/b", "B.ofx.bundle");
  auto chosen = catalog::select_package({test::other_package(), first, second});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->install_path, "/a");
}

}  // namespace
