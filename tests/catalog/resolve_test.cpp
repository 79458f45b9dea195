/*
 * Tests resolving a catalog plugin to a manifest and a host package against a loopback catalog
 * with a cache file. resolve_plugin_from fetches the index, picks the channel's manifest, resolves
 * addresses and selects the package. When the index or manifest fails, it falls back to a cache
 * written for the same address and channel that holds the plugin. resolve_version_from follows
 * listed version manifests and never uses the cache. plugin_versions ranks versions against
 * install records, and the settings-reading wrappers are checked with unreadable settings.
 */
#include "catalog/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/cache.hpp"
#include "catalog/dashboard.hpp"
#include "catalog/versions.hpp"
#include "catalog_env.hpp"
#include "models/ui_error.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using settings::Channel;

// Every test starts with grain and blur published through CatalogEnv.
class ResolveTest : public test::CatalogEnv {
 protected:
  void SetUp() override {
    CatalogEnv::SetUp();
    publish({"grain", "blur"});
  }
  // Runs resolve_plugin_from with stderr captured, so cache-read notices can be asserted.
  base::Result<catalog::ResolvedPlugin> resolve(const std::string& id, Channel channel = Channel::Stable,
                                                std::string* printed = nullptr) {
    // Starts as an error so that a lambda which never assigns still yields a failure, not a value.
    base::Result<catalog::ResolvedPlugin> out = std::unexpected(base::Error(""));
    std::string err = test::stderr_of([&] { out = catalog::resolve_plugin_from(index_url(), cache_path(), channel, id); });
    if (printed) *printed = err;
    return out;
  }
  // A cache written by a complete dashboard load of the published catalog.
  void fill_cache() {
    auto d = catalog::dashboard_state();
    ASSERT_TRUE(d) << d.error().details;
    ASSERT_TRUE(std::filesystem::exists(cache_path()));
  }
};

// The other package is put first, so the host package must be found by matching, not by position.
// Every platform's download address is resolved against the manifest address.
TEST_F(ResolveTest, LiveResolutionResolvesAddressesAndPicksThePackage) {
  auto m = test::manifest("grain", "1.0.0", disk_.path().string());
  m.icon_url = "icon.png";
  m.release_notes_url = "notes.html";
  m.platforms.insert(m.platforms.begin(), test::other_package());
  put_manifest(m);
  auto r = resolve("grain");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->from_cache);
  EXPECT_EQ(r->package.bundle_name, "grain.ofx.bundle");
  EXPECT_EQ(r->package.download_url, server_.url("/c/grain/pkg.tar.gz"));
  EXPECT_EQ(r->manifest.platforms[0].download_url, server_.url("/c/grain/pkg.tar.gz"));
  EXPECT_EQ(r->manifest.icon_url, server_.url("/c/grain/icon.png"));
  EXPECT_EQ(r->release_notes_target().value(), server_.url("/c/grain/notes.html"));
}

// The cache is used only when the live load fails and the cache matches the address and channel
// and holds the plugin. Otherwise the live error is returned.
TEST_F(ResolveTest, CacheFallbackMatrix) {
  fill_cache();
  const std::string index_down = "Failed to load the catalog index from " + index_url() + ": HTTP status 404";

  // Index unreachable, cache for the same address and channel: from the cache.
  server_.remove("/c/index.json");
  auto cached = resolve("grain");
  ASSERT_TRUE(cached) << cached.error().to_string();
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->package.download_url, server_.url("/c/grain/pkg.tar.gz"));

  // ... but not for another channel, nor for a plugin it does not hold.
  auto beta = resolve("grain", Channel::Beta);
  ASSERT_FALSE(beta);
  EXPECT_THAT(beta.error().to_string(), StartsWith(index_down));
  auto unknown = resolve("nope");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().to_string(), StartsWith(index_down));

  // Index reachable without the plugin: the cache is not consulted.
  server_.put("/c/index.json", test::index_json({test::entry("blur", "blur/manifest.json")}));
  // With the index reachable, a missing plugin is final even though the cache still holds it.
  auto missing = resolve("grain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "`grain` is not in the catalog");

  // Manifest failing: the cache helps when it holds the plugin; otherwise
  // the status error comes back alone.
  server_.put("/c/index.json", test::index_json({test::entry("grain", "grain/manifest.json"),
                                                 test::entry("new", "new/manifest.json")}));
  server_.remove("/c/grain/manifest.json");
  auto from_cache = resolve("grain");
  ASSERT_TRUE(from_cache);
  EXPECT_TRUE(from_cache->from_cache);
  auto alone = resolve("new");
  ASSERT_FALSE(alone);
  // Without cached data, the manifest's status error comes back alone with no context.
  EXPECT_EQ(alone.error().to_string(), "HTTP status 404 Not Found for url (" + manifest_url("new") + ")");
}

// The cache hit still goes through package selection, so a cached manifest with no host package
// gives the same error as a live one.
TEST_F(ResolveTest, CachedPluginWithoutHostPackageGivesTheNoPackageError) {
  catalog::CatalogCacheFile cache;
  cache.source = index_url();
  cache.cached_at = "t";
  auto mac = test::manifest("grain", "1.0.0");
  mac.platforms = {test::other_package()};
  cache.plugins = {{test::entry("grain", "grain/manifest.json"), mac}};
  ASSERT_TRUE(catalog::write_cache(cache_path(), cache));
  server_.remove("/c/index.json");
  auto r = resolve("grain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No package for linux x86_64");
}

// A directory at the cache path cannot be read. The failure is printed to stderr and the live
// index error is returned instead.
TEST_F(ResolveTest, UnreadableCacheIsReportedAndTheLiveErrorReturned) {
  std::filesystem::create_directories(cache_path());
  server_.remove("/c/index.json");
  std::string printed;
  auto r = resolve("grain", Channel::Stable, &printed);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("Failed to load the catalog index from "));
  EXPECT_EQ(printed, "Could not read the catalog cache: Failed to read the catalog cache from " +
                         cache_path().string() + ": Is a directory\n");
}

// A count of 1 shows that only the Beta resolve fetched the beta manifest, while
// resolve_version_from read the stable one.
TEST_F(ResolveTest, BetaChannelFollowsTheBetaManifestButVersionsDoNot) {
  auto e = test::entry("grain", "grain/manifest.json");
  e.beta_manifest_url = "grain/beta.json";
  server_.put("/c/index.json", test::index_json({e}));
  server_.put("/c/grain/beta.json", json::to_string(test::manifest("grain", "2.0.0-beta.1")));
  auto beta = resolve("grain", Channel::Beta);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->manifest.version, "2.0.0-beta.1");
  auto version = catalog::resolve_version_from(index_url(), "grain", "1.0.0");
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(version->manifest.version, "1.0.0");
  EXPECT_EQ(server_.count("/c/grain/beta.json"), 1);
}

TEST_F(ResolveTest, ChosenVersions) {
  auto current = test::manifest("grain", "1.2.0", disk_.path().string());
  current.available_versions = {{"1.2.0", std::nullopt, "old/1.2.0.json", {}},
                                {"1.1.0", std::nullopt, "old/1.1.0.json", {}},
                                {"1.0.0", std::nullopt, "old/1.0.0.json", {}}};
  put_manifest(current);
  auto old = test::manifest("grain", "1.1.0", disk_.path().string());
  old.release_notes_url = "notes-1.1.html";
  server_.put("/c/grain/old/1.1.0.json", json::to_string(old));
  server_.put("/c/grain/old/1.0.0.json", json::to_string(test::manifest("grain", "1.0.1")));
  fill_cache();  // even with a usable cache, a chosen version is never taken from it

  // Asking for the current manifest's own version returns it without fetching its listed entry.
  auto same = catalog::resolve_version_from(index_url(), "grain", "1.2.0");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->manifest.version, "1.2.0");
  EXPECT_EQ(server_.count("/c/grain/old/1.2.0.json"), 0);  // no second fetch

  // A listed manifest's relative addresses resolve against its own location under old/, not the
  // main manifest's.
  auto listed = catalog::resolve_version_from(index_url(), "grain", "1.1.0");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->manifest.version, "1.1.0");
  EXPECT_EQ(listed->package.download_url, server_.url("/c/grain/old/pkg.tar.gz"));
  EXPECT_EQ(listed->manifest.release_notes_url, server_.url("/c/grain/old/notes-1.1.html"));

  struct Case {
    std::string version;
    std::string error;
  };
  // An unlisted version is refused using the manifest name. A listed manifest whose version
  // differs from the one asked for is refused too.
  for (const Case& c : {Case{"V1.1", "V1.1 is not an available version of Name of grain"},
                        Case{"1.0.0", "The manifest listed for 1.0.0 describes grain 1.0.1 instead"}}) {
    auto r = catalog::resolve_version_from(index_url(), "grain", c.version);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  current.available_versions.push_back({"0.9.0", std::nullopt, "old/missing.json", {}});
  put_manifest(current);
  auto unreachable = catalog::resolve_version_from(index_url(), "grain", "0.9.0");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().to_string(),
              StartsWith("Failed to load the manifest for 0.9.0 from " + server_.url("/c/grain/old/missing.json") +
                         ": HTTP status 404"));

  // With the cache filled earlier, these failures show that a chosen version never falls back to
  // it.
  server_.remove("/c/grain/manifest.json");
  auto no_manifest = catalog::resolve_version_from(index_url(), "grain", "1.2.0");
  ASSERT_FALSE(no_manifest);
  EXPECT_THAT(no_manifest.error().to_string(), StartsWith("Failed to load the manifest from " + manifest_url("grain")));

  server_.remove("/c/index.json");
  auto no_index = catalog::resolve_version_from(index_url(), "grain", "1.2.0");
  ASSERT_FALSE(no_index);
  EXPECT_THAT(no_index.error().to_string(), StartsWith("Failed to load the catalog index from " + index_url()));
}

TEST_F(ResolveTest, ReleaseNotesTargetAndPausedRefusal) {
  catalog::ResolvedPlugin r{test::manifest("grain", "1.0.0"), test::linux_package("/p", "G.ofx.bundle"), false};
  // Both absent and blank-only notes give the release_notes error. A non-blank address is returned
  // untrimmed.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    r.manifest.release_notes_url = blank;
    auto target = r.release_notes_target();
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().to_string(), "Name of grain has no release notes.");
    EXPECT_EQ(models::UiError::from_error("release_notes", target.error()).code, "release_notes");
  }
  r.manifest.release_notes_url = " https://h.test/n ";
  EXPECT_EQ(r.release_notes_target().value(), " https://h.test/n ");

  // The action name goes into the message, and the error is classified as catalog_offline.
  const base::Error paused = catalog::paused_until_catalog_loads("install");
  EXPECT_EQ(paused.to_string(), "This install is paused until the catalog loads");
  EXPECT_EQ(models::UiError::from_error("plugin_action", paused).code, "catalog_offline");
}

TEST_F(ResolveTest, ResolvePluginReadsTheSettings) {
  use_catalog(index_url(), Channel::Stable);
  auto r = catalog::resolve_plugin("grain");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->manifest.plugin_id, "grain");
  auto v = catalog::resolve_version("grain", "1.0.0");
  ASSERT_TRUE(v);

  // A directory where settings.json should be makes the settings read fail before any catalog
  // request.
  std::filesystem::remove(data_dir() / "settings.json");
  std::filesystem::create_directories(data_dir() / "settings.json");
  auto unreadable = catalog::resolve_plugin("grain");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().to_string(), StartsWith("Failed to read settings from "));
}

class PluginVersionsTest : public ResolveTest {};

// With Beta set, the list still comes from the stable manifest, so 3.0.0-beta is absent. Versions
// run newest first, starting with the current one, and without a record all are NotInstalled.
TEST_F(PluginVersionsTest, ListsTheStableManifestAgainstTheInstalledVersion) {
  auto e = test::entry("grain", "grain/manifest.json");
  e.beta_manifest_url = "grain/beta.json";
  server_.put("/c/index.json", test::index_json({e}));
  server_.put("/c/grain/beta.json", json::to_string(test::manifest("grain", "3.0.0-beta")));
  auto m = test::manifest("grain", "2.0.0", disk_.path().string());
  m.available_versions = {{"1.0.0", std::nullopt, "1.json", {}}, {"1.5.0", std::nullopt, "15.json", {}}};
  put_manifest(m);
  use_catalog(index_url(), Channel::Beta);

  auto none = catalog::plugin_versions("grain");
  ASSERT_TRUE(none) << none.error().to_string();
  ASSERT_EQ(none->size(), 3u);
  EXPECT_EQ((*none)[0].version, "2.0.0");
  EXPECT_TRUE((*none)[0].is_current);
  EXPECT_EQ((*none)[1].version, "1.5.0");
  for (const auto& o : *none) EXPECT_EQ(o.relation, models::VersionRelation::NotInstalled);

  // Recorded at 1.5.0; the bundle folder is gone, the record still counts.
  const auto bundle = disk_ / "grain.ofx.bundle";
  // The record, not the bundle folder, decides the relations: 2.0.0 is Newer, 1.5.0 Installed and
  // 1.0.0 Older.
  ASSERT_TRUE(state::update([&](state::ManagedInstallState& s) {
    s.installs[state::install_key("grain", bundle)] =
        models::InstallRecord{"grain", bundle.string(), "1.5.0", "id", "2025-01-01T00:00:00+00:00"};
  }));
  auto recorded = catalog::plugin_versions("grain");
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)[0].relation, models::VersionRelation::Newer);
  EXPECT_EQ((*recorded)[1].relation, models::VersionRelation::Installed);
  EXPECT_EQ((*recorded)[2].relation, models::VersionRelation::Older);
}

// When only the cache could serve, the version list is refused as paused rather than built from
// cached data.
TEST_F(PluginVersionsTest, RefusedWhileOnlyTheCacheIsAvailable) {
  fill_cache();
  server_.remove("/c/index.json");
  auto paused = catalog::plugin_versions("grain");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().to_string(), "This version list is paused until the catalog loads");
  EXPECT_EQ(models::UiError::from_error("versions", paused.error()).code, "catalog_offline");

  // A cache for the beta channel does not serve the version list.
  use_catalog(index_url(), Channel::Beta);
  std::filesystem::remove(cache_path());
  server_.put("/c/index.json", test::index_json({test::entry("grain", "grain/manifest.json")}));
  fill_cache();
  server_.remove("/c/index.json");
  auto failed = catalog::plugin_versions("grain");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), StartsWith("Failed to load the catalog index from " + index_url()));
}

// The version list also requires a package for this host and fails without one.
TEST_F(PluginVersionsTest, NoPackageForThisHostFails) {
  auto m = test::manifest("grain", "1.0.0");
  m.platforms = {test::other_package()};
  put_manifest(m);
  auto r = catalog::plugin_versions("grain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No package for linux x86_64");
}

}  // namespace
