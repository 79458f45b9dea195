/*
 * Checks catalog::dashboard_state end to end, against a loopback catalog server and a temporary
 * data folder. A live load fetches the index and then all manifests at once. It keeps the index
 * order, skips entries that fail or have no linux x86_64 package, and turns relative and local
 * addresses into usable ones. It writes the cache only when every entry loads. When the index
 * cannot be fetched, a cache for the same address and channel gives an offline answer. Otherwise
 * the result is a UiError record. Each load runs under a fixed clock, with standard error
 * captured.
 */
#include "catalog/dashboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "catalog/resolve.hpp"
#include "catalog_env.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::SystemTime kFixed{std::chrono::seconds(1736935200)};  // 2025-01-15T10:00:00Z
// These bytes serve both as the icon file's contents and as the source of the expected base64 data
// address.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

std::vector<std::string> ids_of(const models::DashboardState& d) {
  std::vector<std::string> ids;
  for (const auto& p : d.plugins) ids.push_back(p.plugin_id);
  return ids;
}

class DashboardTest : public test::CatalogEnv {
 protected:
  // The fixed clock makes cachedAt predictable. out starts as an empty error only because it needs
  // some value before the lambda assigns the real result.
  std::expected<models::DashboardState, models::UiError> load(std::string* printed = nullptr) {
    base::ScopedClock clock([] { return kFixed; });
    std::expected<models::DashboardState, models::UiError> out = std::unexpected(models::UiError{});
    std::string err = test::stderr_of([&] { out = catalog::dashboard_state(); });
    if (printed) *printed = err;
    return out;
  }
};

TEST_F(DashboardTest, LoadsEveryManifestAtOnceAndKeepsIndexOrder) {
  const std::vector<std::string> ids = {"alpha", "bravo", "charlie", "delta", "echo"};
  publish(ids);
  // Each manifest waits until all of them were asked for, then the last one
  // answers first.
  server_.hold_until(static_cast<int>(ids.size()), "/manifest.json");
  // The delays fall from 300 ms for the first manifest to 60 ms for the last, so the answers
  // arrive in reverse order. The rows still come out in index order, which shows that the result
  // follows the index and not the order of arrival.
  for (std::size_t i = 0; i < ids.size(); ++i)
    server_.put("/c/" + ids[i] + "/manifest.json",
                json::to_string_pretty(test::manifest(ids[i], "1.0.0", disk_.path().string())), 200,
                std::chrono::milliseconds(60 * (ids.size() - i)));

  std::string printed;
  auto dashboard = load(&printed);
  ASSERT_TRUE(dashboard) << dashboard.error().details;
  // A timeout would mean that the five manifest requests were never all waiting together, so they
  // were fetched one after another.
  EXPECT_FALSE(server_.hold_timed_out()) << "manifests were not requested together";
  EXPECT_EQ(ids_of(*dashboard), ids);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(dashboard->catalog_offline);
  EXPECT_EQ(dashboard->catalog_cached_at, std::nullopt);
  EXPECT_EQ(dashboard->catalog_source, index_url());
  EXPECT_EQ(dashboard->manager.catalog_url, index_url());
  // One client: every request carries the catalog headers.
  for (const auto& seen : server_.seen()) {
    EXPECT_EQ(seen.user_agent, "VellmoorPlugins/0.5.0");
    EXPECT_EQ(seen.cache_control, "no-cache");
  }
}

TEST_F(DashboardTest, CompleteLoadWritesTheCacheExactly) {
  // The entry and manifest mix relative addresses, an absolute https icon and a macOS package
  // placed first. This shows which addresses the cache stores resolved.
  auto e = test::entry("grain", "grain/manifest.json");
  e.icon_url = "icons/grain.png";
  e.beta_manifest_url = "grain/beta.json";
  auto m = test::manifest("grain", "1.2.0", disk_.path().string());
  m.icon_url = "https://cdn.test/grain.png";
  m.release_notes_url = "notes.html";
  m.platforms.insert(m.platforms.begin(), test::other_package());
  server_.put("/c/index.json", test::index_json({e}));
  put_manifest(m);
  use_catalog(index_url());

  auto dashboard = load();
  ASSERT_TRUE(dashboard) << dashboard.error().details;
  ASSERT_EQ(dashboard->plugins.size(), 1u);
  // The absolute web icon passes through unchanged. The relative release notes resolve against the
  // manifest's folder, /c/grain/.
  EXPECT_EQ(dashboard->plugins[0].icon_url, "https://cdn.test/grain.png");
  EXPECT_EQ(dashboard->plugins[0].release_notes_url, server_.url("/c/grain/notes.html"));

  catalog::CatalogCacheFile expected;
  expected.source = index_url();
  expected.channel = settings::Channel::Stable;
  expected.cached_at = "2025-01-15T10:00:00+00:00";
  // The cache keeps the entry icon resolved against the index folder /c/. It keeps every package's
  // download address resolved against the manifest folder, whatever the platform. The fixed clock
  // gives a cachedAt with no fraction.
  auto stored_entry = e;
  stored_entry.icon_url = server_.url("/c/icons/grain.png");
  auto stored_manifest = m;
  stored_manifest.release_notes_url = server_.url("/c/grain/notes.html");
  stored_manifest.platforms[0].download_url = server_.url("/c/grain/pkg.tar.gz");
  stored_manifest.platforms[1].download_url = server_.url("/c/grain/pkg.tar.gz");
  expected.plugins.push_back({stored_entry, stored_manifest});
  // The cache is compared as whole text, so field order and layout must match as well.
  EXPECT_EQ(test::read_file(cache_path()), json::to_string_pretty(expected));
}

TEST_F(DashboardTest, AFailingManifestIsSkippedAndTheCacheKept) {
  publish({"alpha", "bravo", "charlie"});
  ASSERT_TRUE(load());
  const std::string complete = test::read_file(cache_path());
  ASSERT_FALSE(complete.empty());

  // With one manifest gone, the other two rows stay in order. The failure is printed as one line
  // naming the entry. The cache from the complete load is left untouched, because this load was
  // incomplete.
  server_.remove("/c/bravo/manifest.json");
  std::string printed;
  auto dashboard = load(&printed);
  ASSERT_TRUE(dashboard) << dashboard.error().details;
  EXPECT_EQ(ids_of(*dashboard), (std::vector<std::string>{"alpha", "charlie"}));
  EXPECT_FALSE(dashboard->catalog_offline);
  const std::string url = manifest_url("bravo");
  EXPECT_EQ(printed, "Skipping catalog entry bravo: Failed to load manifest from " + url +
                         ": HTTP status 404 Not Found for url (" + url + ")\n");
  EXPECT_EQ(test::read_file(cache_path()), complete);
}

TEST_F(DashboardTest, NoPackageForThisHostSkipsTheEntry) {
  publish({"alpha", "mac"});
  auto mac = test::manifest("mac", "1.0.0");
  mac.platforms = {test::other_package()};
  put_manifest(mac);
  std::string printed;
  auto dashboard = load(&printed);
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(ids_of(*dashboard), std::vector<std::string>{"alpha"});
  // Because the load was incomplete, no cache is written at all.
  EXPECT_EQ(printed, "Skipping catalog entry mac: No package for linux x86_64\n");
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
}

TEST_F(DashboardTest, EmptyIndexAndDuplicateEntries) {
  // An empty index counts as a complete load: the answer has no rows, and the cache records an
  // empty list.
  server_.put("/c/index.json", test::index_json({}));
  use_catalog(index_url());
  auto empty = load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plugins.empty());
  EXPECT_THAT(test::read_file(cache_path()), HasSubstr("\"plugins\": []"));

  // Duplicate entries are neither merged nor rejected; each one gives a row.
  server_.put("/c/index.json", test::index_json({test::entry("a", "a/manifest.json"), test::entry("a", "a/manifest.json")}));
  put_manifest(test::manifest("a", "1.0.0"));
  auto twice = load();
  ASSERT_TRUE(twice);
  EXPECT_EQ(ids_of(*twice), (std::vector<std::string>{"a", "a"}));
}

TEST_F(DashboardTest, OfflineAnswerFromTheCache) {
  publish({"alpha", "bravo"});
  auto live = load();
  ASSERT_TRUE(live);

  // Installed since: the offline rows reflect the disk of this moment.
  std::filesystem::create_directories(disk_ / "alpha.ofx.bundle");
  // With the server stopped, the index request fails and the cache is used. cachedAt is the fixed
  // time of the earlier live load.
  server_.stop();
  std::string printed;
  auto offline = load(&printed);
  ASSERT_TRUE(offline) << offline.error().details;
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(offline->catalog_offline);
  EXPECT_EQ(offline->catalog_cached_at, "2025-01-15T10:00:00+00:00");
  EXPECT_EQ(ids_of(*offline), (std::vector<std::string>{"alpha", "bravo"}));
  // Row state is read from the disk at this moment. alpha's bundle folder now exists without
  // having been installed through the catalog, so its state is Unmanaged. bravo is still
  // NotInstalled.
  EXPECT_EQ(offline->plugins[0].state, models::PluginState::Unmanaged);
  EXPECT_EQ(offline->plugins[1].state, models::PluginState::NotInstalled);
}

TEST_F(DashboardTest, OtherChannelOrAddressGivesTheErrorRecord) {
  publish({"alpha"});
  ASSERT_TRUE(load());
  server_.stop();
  // The cache was written for Stable, so asking for Beta finds no usable cache, and the network
  // error is returned.
  use_catalog(index_url(), settings::Channel::Beta);
  auto failed = load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "network_unavailable");
  EXPECT_THAT(failed.error().details, StartsWith("Failed to load the catalog index from " + index_url() +
                                                 ": error sending request for url (" + index_url() +
                                                 "): error trying to connect: "));
  EXPECT_EQ(failed.error().catalog_url, index_url());
  EXPECT_EQ(failed.error().channel, settings::Channel::Beta);
  // The JSON form of the record ends with the catalog address and the channel.
  EXPECT_THAT(failed.error().to_json_string(),
              ::testing::EndsWith(",\"catalogUrl\":\"" + index_url() + "\",\"channel\":\"beta\"}"));

  // Another index address on the stopped server also has no matching cache. The record carries the
  // new address with Stable.
  const std::string other = server_.url("/other/index.json");
  use_catalog(other);
  failed = load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().catalog_url, other);
  EXPECT_EQ(failed.error().channel, settings::Channel::Stable);
}

TEST_F(DashboardTest, ACatalogServerThatHangsUpIsANetworkProblem) {
  // A server that closes the connection without answering gives network_unavailable, with the
  // summary the user is shown.
  test::HangUpServer silent(test::HangUpServer::How::Close);
  const std::string url = silent.url("/c/index.json");
  use_catalog(url);
  auto failed = load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "network_unavailable");
  EXPECT_EQ(failed.error().summary, "Could not reach the plugin catalog. Check your internet connection.");
  EXPECT_THAT(failed.error().details, StartsWith("Failed to load the catalog index from " + url +
                                                 ": error sending request for url (" + url +
                                                 "): connection closed before message completed: "));
  EXPECT_EQ(failed.error().catalog_url, url);
}

TEST_F(DashboardTest, NothingLoadableWithoutACache) {
  // Both manifests are missing and there is no cache. The details give the listed count, then one
  // line per failed entry, with no line feed after the last.
  server_.put("/c/index.json", test::index_json({test::entry("a", "a/manifest.json"), test::entry("b", "b/manifest.json")}));
  use_catalog(index_url());
  auto failed = load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "catalog_failed");
  const std::string a = manifest_url("a"), b = manifest_url("b");
  EXPECT_EQ(failed.error().details,
            "The catalog listed 2 plugin(s), but none could be loaded:\n"
            "a: Failed to load manifest from " + a + ": HTTP status 404 Not Found for url (" + a + ")\n" +
            "b: Failed to load manifest from " + b + ": HTTP status 404 Not Found for url (" + b + ")");
}

// During the fallback, cached entries without a linux x86_64 package are skipped. If that leaves
// nothing, the index error is returned. A cache with an empty plugin list, shown below, still
// gives an empty offline answer.
TEST_F(DashboardTest, CachedEntriesWithoutAPackageAreSkipped) {
  catalog::CatalogCacheFile cache;
  cache.source = index_url();
  cache.cached_at = "then";
  auto mac = test::manifest("mac", "1.0.0");
  mac.platforms = {test::other_package()};
  cache.plugins = {{test::entry("mac", "mac/manifest.json"), mac}};
  ASSERT_TRUE(catalog::write_cache(cache_path(), cache));
  use_catalog(index_url());  // nothing published: the index answers 404
  std::string printed;
  auto failed = load(&printed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(printed, "Skipping cached catalog entry mac: No package for linux x86_64\n");
  EXPECT_THAT(failed.error().details, StartsWith("Failed to load the catalog index from " + index_url() + ": HTTP status 404"));

  cache.plugins.clear();
  ASSERT_TRUE(catalog::write_cache(cache_path(), cache));
  auto empty = load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->catalog_offline);
  EXPECT_TRUE(empty->plugins.empty());
}

TEST_F(DashboardTest, UnreadableStoresFailWithoutCacheOrRecordFields) {
  publish({"alpha"});
  // A folder in place of settings.json makes the settings unreadable. Neither address nor channel
  // is known, so the record leaves both out, in its JSON as well.
  std::filesystem::remove(data_dir() / "settings.json");
  std::filesystem::create_directories(data_dir() / "settings.json");
  auto failed = load();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().details, StartsWith("Failed to read settings from "));
  EXPECT_EQ(failed.error().catalog_url, std::nullopt);
  EXPECT_EQ(failed.error().channel, std::nullopt);
  EXPECT_EQ(failed.error().to_json_string().find("catalogUrl"), std::string::npos);
}

TEST_F(DashboardTest, CacheReadFailureDuringFallbackIsReported) {
  use_catalog(index_url());
  // A folder in place of the cache makes the fallback read fail. The read error is printed, and
  // the index error is returned.
  std::filesystem::create_directories(cache_path());
  std::string printed;
  auto failed = load(&printed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(printed, "Could not read the catalog cache: Failed to read the catalog cache from " +
                         cache_path().string() + ": Is a directory\n");
  EXPECT_THAT(failed.error().details, StartsWith("Failed to load the catalog index from "));
}

TEST_F(DashboardTest, CacheSaveFailureDoesNotFailTheAnswer) {
  publish({"alpha"});
  std::filesystem::create_directories(cache_path());  // a folder where the file belongs
  std::string printed;
  auto dashboard = load(&printed);
  ASSERT_TRUE(dashboard);
  // The answer still succeeds; the failure to save is only printed.
  EXPECT_THAT(printed, StartsWith("Could not save the catalog cache: Failed to write the catalog cache to " +
                                  cache_path().string() + ": "));
}

// A catalog given as a relative local path: addresses stored already
// resolved in the cache are used as stored when the catalog is offline.
TEST_F(DashboardTest, RelativeLocalCatalogKeepsItsAddressesOffline) {
  test::TempDir work;
  const auto previous = std::filesystem::current_path();
  // The working directory moves to a fresh folder, so the relative catalog path resolves there.
  std::filesystem::current_path(work.path());
  // Restore puts the working directory back when the test ends, even when a failed assertion
  // returns early.
  struct Restore {
    std::filesystem::path path;
    ~Restore() { std::filesystem::current_path(path); }
  } restore{previous};

  auto e = test::entry("grain", "grain/manifest.json");
  e.icon_url = "grain/entry.png";
  auto m = test::manifest("grain", "1.0.0", disk_.path().string());
  m.icon_url = "icon.png";
  m.release_notes_url = "notes.md";
  ASSERT_TRUE(test::write_file("cat/index.json", test::index_json({e})));
  ASSERT_TRUE(test::write_file("cat/grain/manifest.json", json::to_string_pretty(m)));
  ASSERT_TRUE(test::write_file("cat/grain/icon.png", kPng));
  use_catalog("cat/index.json");

  // A local icon file is read and inlined as a base64 data address. The relative release notes
  // path resolves against the manifest folder, cat/grain.
  const std::string icon = "data:image/png;base64," + base::base64_encode(kPng);
  auto live = load();
  ASSERT_TRUE(live) << live.error().details;
  EXPECT_EQ(live->plugins[0].icon_url, icon);
  EXPECT_EQ(live->plugins[0].release_notes_url, "cat/grain/notes.md");
  // The cache stores the entry icon already resolved to cat/grain/entry.png.
  EXPECT_THAT(test::read_file(cache_path()), HasSubstr("\"iconUrl\": \"cat/grain/entry.png\""));

  // Removing the index forces the offline path. The stored addresses are used as they are, and the
  // icon is read from its stored path once more.
  std::filesystem::remove("cat/index.json");
  std::string printed;
  auto offline = load(&printed);
  ASSERT_TRUE(offline) << offline.error().details;
  EXPECT_TRUE(offline->catalog_offline);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(offline->plugins[0].icon_url, icon);
  EXPECT_EQ(offline->plugins[0].release_notes_url, "cat/grain/notes.md");

  // resolve_plugin also falls back to the cache and returns the stored, already resolved addresses
  // for the notes, the icon and the package.
  auto resolved = catalog::resolve_plugin("grain");
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_TRUE(resolved->from_cache);
  EXPECT_EQ(resolved->release_notes_target().value(), "cat/grain/notes.md");
  EXPECT_EQ(resolved->manifest.icon_url, "cat/grain/icon.png");
  EXPECT_EQ(resolved->package.download_url, "cat/grain/pkg.tar.gz");
}

TEST_F(DashboardTest, LocalIconsBecomeDataAddresses) {
  ASSERT_TRUE(test::write_file(disk_ / "icons" / "a.png", kPng));
  publish({"alpha", "bravo"});
  auto a = test::manifest("alpha", "1.0.0", disk_.path().string());
  a.icon_url = "file://" + (disk_ / "icons" / "a.png").string();
  put_manifest(a);
  auto b = test::manifest("bravo", "1.0.0", disk_.path().string());
  b.icon_url = (disk_ / "icons" / "missing.png").string();
  put_manifest(b);
  std::string printed;
  auto dashboard = load(&printed);
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->plugins[0].icon_url, "data:image/png;base64," + base::base64_encode(kPng));
  EXPECT_EQ(dashboard->plugins[1].icon_url, std::nullopt);
  EXPECT_EQ(printed, "Skipping icon " + (disk_ / "icons" / "missing.png").string() + ": No such file or directory\n");
  // The cache keeps the addresses, not the data.
  EXPECT_THAT(test::read_file(cache_path()), HasSubstr("\"iconUrl\": \"file://"));
}

}  // namespace
