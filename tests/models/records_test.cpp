/*
 * Pins the compact JSON form of the records sent to the page. json::to_string writes every field
 * in declaration order with no spaces, nullopt as null and empty lists as [], and json::enum_name
 * gives the camelCase word each enumerator is written as.
 */
#include "models/records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace models;

TEST(PageRecords, WriteCompactWithEveryKeyInOrder) {
  // Only some fields are set here; the rest keep their defaults and must still be written, as
  // null, false or [].
  PluginStatus status;
  status.plugin_id = "blur";
  status.display_name = "Blur";
  status.available_version = "1.0.0";
  status.state = PluginState::UpdateAvailable;
  status.needs_update = true;
  status.install_path = "/usr/OFX/Plugins";
  status.bundle_name = "Blur.ofx.bundle";
  // Reused below inside the dashboard's plugins list, so the nested form must match the standalone
  // one byte for byte.
  const std::string status_json =
      R"({"pluginId":"blur","displayName":"Blur","summary":null,"iconUrl":null,"availableVersion":"1.0.0",)"
      R"("installedVersion":null,"releaseNotesUrl":null,"releaseNotes":[],"installed":false,"managed":false,)"
      R"("needsUpdate":true,"state":"updateAvailable","installPath":"/usr/OFX/Plugins","bundleName":"Blur.ofx.bundle"})";
  EXPECT_EQ(json::to_string(status), status_json);

  // Built in field order: manager details, catalog source, channel, plugins, the offline flag and
  // the cached-at time, which is also the order the keys come out in.
  DashboardState dash{{"0.5.0", "linux", "x86_64", "https://x/index.json"},
                      "https://x/index.json",
                      settings::Channel::Beta,
                      {status},
                      false,
                      std::nullopt};
  EXPECT_EQ(json::to_string(dash),
            R"({"manager":{"appVersion":"0.5.0","platform":"linux","arch":"x86_64","catalogUrl":"https://x/index.json"},)"
            R"("catalogSource":"https://x/index.json","channel":"beta","plugins":[)" +
                status_json + R"(],"catalogOffline":false,"catalogCachedAt":null})");

  // An empty list writes as [] with no whitespace.
  EXPECT_EQ(json::to_string(std::vector<VersionOption>{}), "[]");
  EXPECT_EQ(json::to_string(VersionOption{"1.0", std::nullopt, {"n"}, true, VersionRelation::Older}),
            R"({"version":"1.0","releaseDate":null,"releaseNotes":["n"],"isCurrent":true,"relation":"older"})");
  // Quotes inside a string value are escaped as \".
  EXPECT_EQ(json::to_string(PluginOperationResult{"p", "install", "1.2.0", "Installed \"P\" 1.2.0."}),
            R"({"pluginId":"p","action":"install","version":"1.2.0","message":"Installed \"P\" 1.2.0."})");
  EXPECT_EQ(json::to_string(Preferences{settings::Theme::Dark, true, false}),
            R"({"theme":"dark","developerMode":true,"developerModeLocked":false})");
}

TEST(PageRecords, ProgressCarriesByteCountsOnlyWhenGiven) {
  EXPECT_EQ(json::to_string(InstallProgress{"p", ProgressPhase::WaitingForAdmin, std::nullopt, std::nullopt}),
            R"({"pluginId":"p","phase":"waitingForAdmin","bytesReceived":null,"bytesTotal":null})");
  // 18446744073709551615 is the largest 64-bit unsigned value, and it must come out as an exact
  // integer rather than rounded through a floating-point number.
  EXPECT_EQ(json::to_string(InstallProgress{"p", ProgressPhase::Downloading, 18446744073709551615u, std::nullopt}),
            R"({"pluginId":"p","phase":"downloading","bytesReceived":18446744073709551615,"bytesTotal":null})");
}

TEST(PageRecords, EnumerationWordsAreExact) {
  const std::pair<ProgressPhase, const char*> phases[] = {
      {ProgressPhase::Preparing, "preparing"},   {ProgressPhase::Downloading, "downloading"},
      {ProgressPhase::Verifying, "verifying"},   {ProgressPhase::Extracting, "extracting"},
      {ProgressPhase::WaitingForAdmin, "waitingForAdmin"}, {ProgressPhase::Installing, "installing"},
      {ProgressPhase::Removing, "removing"},
  };
  // These are the same words the JSON carries, as "updateAvailable" does in the status written
  // above.
  for (auto [p, w] : phases) EXPECT_EQ(json::enum_name(p), w);
  const std::pair<PluginState, const char*> states[] = {
      {PluginState::NotInstalled, "notInstalled"}, {PluginState::UpToDate, "upToDate"},
      {PluginState::UpdateAvailable, "updateAvailable"}, {PluginState::Unmanaged, "unmanaged"},
      {PluginState::CatalogBehind, "catalogBehind"},
  };
  for (auto [s, w] : states) EXPECT_EQ(json::enum_name(s), w);
  EXPECT_EQ(json::enum_name(VersionRelation::NotInstalled), "notInstalled");
  EXPECT_EQ(json::enum_name(VersionRelation::Newer), "newer");
  EXPECT_EQ(json::enum_name(VersionRelation::Installed), "installed");
  EXPECT_EQ(json::enum_name(ActivityOutcome::Failed), "failed");
}

}  // namespace
