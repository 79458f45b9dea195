// The catalog's page commands through the real command bridge, against a
// catalog on 127.0.0.1: "dashboard_state", "plugin_versions" and
// "open_release_notes".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/catalog_fixture.hpp"
#include "command_surface.hpp"
#include "json/json.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::rejected;
using test::resolved;

// The members of an error record (the rejection text parsed).
json::Value record_of(const test::Settled& settled) {
  // A resolved call counts as a test failure here; the rejection text must be a JSON object.
  EXPECT_FALSE(settled.ok) << settled.text;
  auto record = json::parse(settled.text);
  if (!record || !record->as_object()) {
    ADD_FAILURE() << "not an error record: " << settled.text;
    // After recording the failure it returns a default value, so the test's later member checks
    // fail visibly instead of stopping it.
    return {};
  }
  return std::move(*record);
}
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // An absent or non-string member reads as "<key missing>", so a failed EXPECT_EQ shows which key
  // was wrong.
  return m && m->as_string() ? *m->as_string() : "<" + std::string(key) + " missing>";
}

class CatalogCommands : public test::CommandSurface {
 protected:
  void SetUp() override {
    CommandSurface::SetUp();
    // The server starts before each test publishes, and publish only stores files on it.
    server_.start();
  }

  std::string index_url() const { return server_.url("/c/index.json"); }
  std::string manifest_url(const std::string& id) const { return server_.url("/c/" + id + "/manifest.json"); }

  // An index listing `ids`, each manifest at version 1.0.0 installing under
  // disk_, and the settings pointing at it.
  void publish(const std::vector<std::string>& ids) {
    std::vector<models::CatalogEntry> entries;
    for (const std::string& id : ids) {
      // Each manifest path is relative to the index, for example "alpha/manifest.json" under
      // "/c/", which is where put_manifest serves it.
      entries.push_back(test::entry(id, id + "/manifest.json"));
      put_manifest(test::manifest(id, "1.0.0", disk_.path().string()));
    }
    server_.put("/c/index.json", test::index_json(entries));
    use_catalog(index_url());
  }
  void put_manifest(const models::PluginManifest& m) {
    server_.put("/c/" + m.plugin_id + "/manifest.json", json::to_string_pretty(m));
  }

  test::TempDir disk_;  // where bundles are installed
  test::CatalogServer server_;
};

// Plugins follow index order, catalogSource equals the index address, and catalogCachedAt is null
// for a live fetch. The cache file written here is what answers the offline call below.
TEST_F(CatalogCommands, DashboardAnswersTheCatalogAsCompactJson) {
  publish({"alpha", "bravo"});
  start();
  const test::Settled answer = call("dashboard_state");
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::string url = index_url();
  EXPECT_THAT(answer.text, StartsWith(R"({"manager":{"appVersion":"0.5.0","platform":"linux","arch":"x86_64",)"
                                      R"("catalogUrl":")" + url + R"("},"catalogSource":")" + url +
                                      R"(","channel":"stable","plugins":[{"pluginId":"alpha","displayName":)"));
  EXPECT_THAT(answer.text, HasSubstr(R"({"pluginId":"bravo","displayName":)"));
  EXPECT_THAT(answer.text, ::testing::EndsWith(R"(],"catalogOffline":false,"catalogCachedAt":null})"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "catalog-cache.json"));

  // Offline: the saved copy answers, marked as such.
  server_.stop();
  // dashboard_state ignores its arguments. With the server stopped, the cache answers with
  // catalogOffline true and a cached-at time.
  const test::Settled offline = call("dashboard_state", "{ignored: true}");
  ASSERT_TRUE(offline.ok) << offline.text;
  EXPECT_THAT(offline.text, HasSubstr(R"("catalogOffline":true,"catalogCachedAt":")"));
}

TEST_F(CatalogCommands, DashboardFailuresCarryTheCatalogAddressAndChannel) {
  publish({"alpha"});
  server_.stop();
  // The server is down, so the record carries a network code. The catalog address and "beta"
  // channel from these settings are added after the error members.
  write_data_file("settings.json", R"({"catalogUrl": ")" + index_url() +
                                       R"(", "channel": "beta", "theme": "system", "developerMode": true})");
  start();
  const test::Settled failed = call("dashboard_state");
  const json::Value record = record_of(failed);
  EXPECT_EQ(member(record, "code"), "network_unavailable");
  EXPECT_EQ(member(record, "summary"), "Could not reach the plugin catalog. Check your internet connection.");
  EXPECT_THAT(member(record, "details"), StartsWith("Failed to load the catalog index from " + index_url() + ": "));
  EXPECT_THAT(failed.text, ::testing::EndsWith(R"(,"catalogUrl":")" + index_url() + R"(","channel":"beta"})"));

  // Settings that cannot be read: neither address nor channel.
  std::filesystem::remove(settings_file());
  // A directory where the settings file should be makes the settings unreadable. The code becomes
  // catalog_failed, and both members are left out.
  std::filesystem::create_directories(settings_file());
  const json::Value unreadable = record_of(call("dashboard_state"));
  EXPECT_EQ(member(unreadable, "code"), "catalog_failed");
  EXPECT_EQ(unreadable.find("catalogUrl"), nullptr);
  EXPECT_EQ(unreadable.find("channel"), nullptr);
}

TEST_F(CatalogCommands, TwoDashboardsRunTogether) {
  publish({"alpha"});
  // The index is not served before two requests for it have arrived: both
  // calls are answered only when they run at the same time.
  server_.hold_until(2, "/index.json");
  start();
  // Both invocations are started before either is awaited, from the same page, through the
  // bridge's invoke.
  const std::string out = js(R"(
    const calls = [0, 1].map(() => window.__VLR_INTERNALS__.invoke('dashboard_state', {}));
    const answers = await Promise.all(calls);
    return JSON.stringify(answers.map(a => a.plugins.map(p => p.pluginId).join() + ' ' + a.catalogOffline));
  )");
  EXPECT_EQ(out, R"(["alpha false","alpha false"])");
  EXPECT_FALSE(server_.hold_timed_out()) << "the two calls did not run at the same time";
}

// The current 1.2.0 comes first, with its default notes from test::manifest, then the listed
// 1.0.0. Nothing is installed, so both are notInstalled.
TEST_F(CatalogCommands, PluginVersionsListsTheStableManifest) {
  publish({"alpha"});
  auto m = test::manifest("alpha", "1.2.0", disk_.path().string());
  m.available_versions = {{"1.0.0", std::nullopt, "alpha/1.0.0.json", {"First"}}};
  put_manifest(m);
  start();
  EXPECT_EQ(call("plugin_versions", "{pluginId: 'alpha'}"),
            resolved(R"([{"version":"1.2.0","releaseDate":null,"releaseNotes":["Notes for 1.2.0"],"isCurrent":true,)"
                     R"("relation":"notInstalled"},{"version":"1.0.0","releaseDate":null,"releaseNotes":["First"],)"
                     R"("isCurrent":false,"relation":"notInstalled"}])"));

  const json::Value unknown = record_of(call("plugin_versions", "{pluginId: 'zulu'}"));
  EXPECT_EQ(member(unknown, "code"), "unknown");
  EXPECT_EQ(member(unknown, "details"), "`zulu` is not in the catalog");

  // With only the saved copy of the catalog, the list is refused.
  ASSERT_TRUE(call("dashboard_state").ok);
  server_.stop();
  const json::Value paused = record_of(call("plugin_versions", "{pluginId: 'alpha'}"));
  EXPECT_EQ(member(paused, "code"), "catalog_offline");
  EXPECT_EQ(member(paused, "details"), "This version list is paused until the catalog loads");
}

TEST_F(CatalogCommands, ReleaseNotesGoToTheLinkOpener) {
  publish({"alpha", "bare"});
  auto m = test::manifest("alpha", "1.0.0", disk_.path().string());
  // A relative link is resolved against the manifest's address: "/c/alpha/manifest.json" with
  // "notes/1.0.0.html" gives "/c/alpha/notes/1.0.0.html".
  m.release_notes_url = "notes/1.0.0.html";
  put_manifest(m);
  start();
  EXPECT_EQ(call("open_release_notes", "{pluginId: 'alpha'}"), resolved("null"));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{server_.url("/c/alpha/notes/1.0.0.html")});

  // "bare" keeps test::manifest's defaults, which have no notes link. The details use its display
  // name, "Name of bare".
  const json::Value none = record_of(call("open_release_notes", "{pluginId: 'bare'}"));
  EXPECT_EQ(member(none, "code"), "release_notes");
  EXPECT_EQ(member(none, "summary"), "This version has no release notes link.");
  EXPECT_EQ(member(none, "details"), "Name of bare has no release notes.");

  // The opener's failure text is appended to "Could not open the release notes: " in the details.
  opener_->fail_with("No application is registered for this address");
  const json::Value failed = record_of(call("open_release_notes", "{pluginId: 'alpha'}"));
  EXPECT_EQ(member(failed, "code"), "release_notes");
  EXPECT_EQ(member(failed, "summary"), "Could not open the release notes.");
  EXPECT_EQ(member(failed, "details"),
            "Could not open the release notes: No application is registered for this address");
}

TEST_F(CatalogCommands, ReleaseNotesOfACachedPluginStillOpen) {
  publish({"alpha"});
  auto m = test::manifest("alpha", "1.0.0", disk_.path().string());
  // An absolute link is handed to the opener as it is; port 9 on the local host is never
  // contacted.
  m.release_notes_url = "http://127.0.0.1:9/notes";  // handed over, never fetched
  put_manifest(m);
  start();
  ASSERT_TRUE(call("dashboard_state").ok);
  server_.stop();
  // Unlike plugin_versions, opening notes works from the cached manifest while the catalog is
  // offline.
  EXPECT_EQ(call("open_release_notes", "{pluginId: 'alpha'}"), resolved("null"));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"http://127.0.0.1:9/notes"});
}

TEST_F(CatalogCommands, RefusedArgumentsNeverReachTheCatalog) {
  publish({"alpha"});
  start();
  // Builds the rejection text for an absent required key, for example "pluginId" for
  // plugin_versions.
  auto missing = [](const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
  };
  EXPECT_EQ(call("plugin_versions", "{}"), rejected(missing("plugin_versions", "pluginId")));
  // Keys are matched with their exact case, so "pluginid" counts as missing.
  EXPECT_EQ(call("plugin_versions", "{pluginid: 'alpha'}"), rejected(missing("plugin_versions", "pluginId")));
  EXPECT_EQ(call("plugin_versions", "{pluginId: null}"),
            rejected("invalid args `pluginId` for command `plugin_versions`: invalid type: null, expected a string"));
  EXPECT_EQ(call("open_release_notes", "{pluginId: 7}"),
            rejected("invalid args `pluginId` for command `open_release_notes`: invalid type: integer `7`, expected "
                     "a string"));
  EXPECT_EQ(call("open_release_notes", "{pluginId: {}}"),
            rejected("invalid args `pluginId` for command `open_release_notes`: invalid type: map, expected a string"));
  // No request reached the server during the whole test, so argument checking happens before any
  // catalog fetch.
  EXPECT_EQ(server_.seen().size(), 0u);
  EXPECT_TRUE(opener_->opened().empty());
}

}  // namespace
