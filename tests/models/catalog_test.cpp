/*
 * Checks the catalog readers and the pretty writer against fixed JSON texts. read_index and
 * read_manifest each return a result holding either the model or an error whose to_string gives a
 * message ending in a line and column, and the refusal tables compare those messages.
 * GRAIN_MANIFEST is shared by the manifest tests. The writing test reads it, writes it out with
 * json::to_string_pretty and reads that output again, so the reader and the writer must agree on
 * every key.
 */
#include "models/catalog.hpp"

#include <gtest/gtest.h>

namespace {

using models::PackageType;

// Holds only the required keys plus releaseDate and releaseNotes, so releaseNotesUrl, summary,
// iconUrl, availableVersions, minManagerVersion and hostProcesses all take their defaults when
// read.
const char* const GRAIN_MANIFEST = R"({
  "pluginId": "example.grain",
  "displayName": "Grain",
  "version": "1.2.0",
  "releaseDate": "2025-01-10",
  "releaseNotes": ["Faster rendering.", "New presets."],
  "platforms": [{
    "platform": "linux", "arch": "x86_64", "downloadUrl": "grain-1.2.0-linux.tar.gz",
    "sha256": "ab12", "packageType": "tar.gz", "bundleName": "Grain.ofx.bundle",
    "bundleIdentifier": "example.grain.ofx", "installPath": "/usr/OFX/Plugins"
  }]
})";

// Returns the error text, or "<no error>" when the read succeeds, so a text that should fail gives
// a readable mismatch instead of touching an error that is not there.
std::string index_error(std::string_view text) {
  auto r = models::read_index(text);
  return r ? "<no error>" : r.error().to_string();
}

std::string manifest_error(std::string_view text) {
  auto r = models::read_manifest(text);
  return r ? "<no error>" : r.error().to_string();
}

TEST(CatalogIndex, ReadsTheWorkedExample) {
  // "rating" is not a known key and is passed over, and iconUrl is absent rather than null; the
  // index must still read.
  auto index = models::read_index(R"({"generatedAt": "2025-01-15T10:00:00Z", "rating": 5, "plugins": [
      {"pluginId": "example.grain", "displayName": "Grain", "manifestUrl": "grain/manifest.json",
       "betaManifestUrl": null, "summary": "Film grain for footage."}]})");
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->generated_at, "2025-01-15T10:00:00Z");
  ASSERT_EQ(index->plugins.size(), 1u);
  const auto& e = index->plugins[0];
  EXPECT_EQ(e.plugin_id, "example.grain");
  EXPECT_EQ(e.manifest_url, "grain/manifest.json");
  // An explicit null and an absent key both end up as nullopt.
  EXPECT_EQ(e.beta_manifest_url, std::nullopt);
  EXPECT_EQ(e.icon_url, std::nullopt);
  EXPECT_EQ(e.summary, "Film grain for footage.");
  // plugins is the only required key of the index, and an empty list is valid.
  EXPECT_TRUE(models::read_index(R"({"plugins": []})")->plugins.empty());
}

TEST(CatalogIndex, RefusesWhatTheRulesRefuse) {
  // Columns count from 1 and point at the last character of the offending token: in the third case
  // the 5 is at column 17, and in the duplicate case the closing quote of the second "plugins" is
  // at column 25. The fourth case shows that keys match only with their exact letter case:
  // "PluginId" is passed over and pluginId is reported missing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `plugins` at line 1 column 2"},
      {R"({"plugins": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"generatedAt": 5, "plugins": []})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"plugins": [{"PluginId": "a", "displayName": "A", "manifestUrl": "m"}]})",
       "missing field `pluginId` at line 1 column 70"},
      {R"({"plugins": [], "plugins": []})", "duplicate field `plugins` at line 1 column 25"},
      {R"({"plugins": [5]})", "invalid type: integer `5`, expected struct CatalogEntry at line 1 column 14"},
      {R"([])", "invalid type: sequence, expected struct PluginCatalogIndex at line 1 column 0"},
      {R"({"plugins": []} {)", "trailing characters at line 1 column 17"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(index_error(text), message) << text;
}

TEST(PluginManifest, ReadsWithDefaultsForAbsentKeys) {
  auto m = models::read_manifest(GRAIN_MANIFEST);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->release_notes, (std::vector<std::string>{"Faster rendering.", "New presets."}));
  EXPECT_EQ(m->release_notes_url, std::nullopt);
  EXPECT_TRUE(m->available_versions.empty());
  ASSERT_EQ(m->platforms.size(), 1u);
  const auto& p = m->platforms[0];
  EXPECT_EQ(p.package_type, PackageType::TarGz);
  EXPECT_EQ(p.min_manager_version, std::nullopt);
  EXPECT_TRUE(p.host_processes.empty());
  EXPECT_TRUE(models::read_manifest(R"({"pluginId": "", "displayName": "", "version": "", "platforms": []})"));
}

TEST(PluginManifest, RefusesWhatTheRulesRefuse) {
  // head ends with a comma and a space and pkg ends with no comma, so each case appends the rest
  // of the object after them; head is 54 characters long.
  const std::string head = R"({"pluginId": "p", "displayName": "P", "version": "1", )";
  const std::string pkg = R"("platform": "linux", "arch": "x86_64", "sha256": "", "bundleName": "B",)"
                          R"( "bundleIdentifier": "b", "installPath": "/i")";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The cases cover a null where a list belongs, a wrong scalar type, the packageType words,
  // required keys inside nested objects, a duplicate key and trailing text. packageType words are
  // compared exactly: ZIP and tgz are refused with the list of accepted words, while a null or a
  // number gives only "expected value". In the last case the 54 characters of head plus
  // `"platforms": []}` end at column 70, so the x sits at 71.
  const Case cases[] = {
      {head + R"("platforms": [], "releaseNotes": null})", "invalid type: null, expected a sequence"},
      {R"({"pluginId": "p", "displayName": "P", "version": 1, "platforms": []})",
       "invalid type: integer `1`, expected a string"},
      {head + R"("platforms": [{)" + pkg + R"(, "packageType": "ZIP"}]})",
       "unknown variant `ZIP`, expected one of `zip`, `tar.gz`, `bundleDir`"},
      {head + R"("platforms": [{)" + pkg + R"(, "packageType": "tgz"}]})",
       "unknown variant `tgz`, expected one of `zip`, `tar.gz`, `bundleDir`"},
      {head + R"("platforms": [{)" + pkg + R"(, "packageType": null}]})", "expected value"},
      {head + R"("platforms": [{)" + pkg + R"(, "packageType": 2}]})", "expected value"},
      {head + R"("platforms": [{)" + pkg + R"(}]})", "missing field `packageType`"},
      {head + R"("platforms": [{)" + pkg + R"(, "packageType": "zip", "hostProcesses": [null]}]})",
       "invalid type: null, expected a string"},
      {head + R"("platforms": [], "availableVersions": [{"version": "0.9"}]})", "missing field `manifestUrl`"},
      {head + R"("platforms": [], "releaseDate": null, "releaseDate": "x"})", "duplicate field `releaseDate`"},
      {head + R"("platforms": "none"})", "invalid type: string \"none\", expected a sequence"},
      {head + R"("platforms": [[]]})", "invalid type: sequence, expected struct PlatformPackage"},
      {head + R"("availableVersions": []})", "missing field `platforms`"},
      {head + R"("platforms": []}x)", "trailing characters at line 1 column 71"},
  };
  for (const auto& c : cases) {
    std::string message = manifest_error(c.text);
    // Only the start of the message is pinned, because the column moves with the concatenation;
    // the message must still carry a position somewhere.
    EXPECT_TRUE(message.starts_with(c.message_start) && message.find(" at line 1 column ") != std::string::npos)
        << c.text << "\n  gave: " << message;
  }
  // Other letter case and the dot are part of the words.
  EXPECT_TRUE(models::read_manifest(head + R"("platforms": [{)" + pkg + R"(, "packageType": "bundleDir"}]})"));
}

TEST(PluginManifest, PrettyFormWritesEveryKeyInOrderAndReadsBack) {
  auto m = models::read_manifest(GRAIN_MANIFEST);
  ASSERT_TRUE(m);
  // Every field is written in declaration order with a two-space indent, absent optionals as null
  // and empty lists as [], which is why keys missing from GRAIN_MANIFEST still appear.
  const std::string written = json::to_string_pretty(*m);
  EXPECT_EQ(written,
            "{\n"
            "  \"pluginId\": \"example.grain\",\n"
            "  \"displayName\": \"Grain\",\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"releaseDate\": \"2025-01-10\",\n"
            "  \"releaseNotesUrl\": null,\n"
            "  \"releaseNotes\": [\n"
            "    \"Faster rendering.\",\n"
            "    \"New presets.\"\n"
            "  ],\n"
            "  \"summary\": null,\n"
            "  \"iconUrl\": null,\n"
            "  \"platforms\": [\n"
            "    {\n"
            "      \"platform\": \"linux\",\n"
            "      \"arch\": \"x86_64\",\n"
            "      \"downloadUrl\": \"grain-1.2.0-linux.tar.gz\",\n"
            "      \"sha256\": \"ab12\",\n"
            "      \"packageType\": \"tar.gz\",\n"
            "      \"bundleName\": \"Grain.ofx.bundle\",\n"
            "      \"bundleIdentifier\": \"example.grain.ofx\",\n"
            "      \"installPath\": \"/usr/OFX/Plugins\",\n"
            "      \"minManagerVersion\": null,\n"
            "      \"hostProcesses\": []\n"
            "    }\n"
            "  ],\n"
            "  \"availableVersions\": []\n"
            "}");
  // Reading the written text must give back a manifest equal to the one read first.
  EXPECT_EQ(models::read_manifest(written).value(), *m);

  // Fills in what GRAIN_MANIFEST leaves out, so the round trip also covers a summary that is empty
  // but present, nested entries with both an absent and a set optional, a non-empty hostProcesses
  // and the bundleDir word.
  models::PluginManifest full = *m;
  full.summary = "";
  full.available_versions = {{"1.0", std::nullopt, "v1.json", {}}, {"1.1", "2024", "v11.json", {"a"}}};
  full.platforms[0].host_processes = {"resolve"};
  full.platforms[0].package_type = PackageType::BundleDir;
  EXPECT_EQ(models::read_manifest(json::to_string_pretty(full)).value(), full);

  // The aggregate order of CatalogEntry matches the order its keys are written in: pluginId,
  // displayName, manifestUrl, betaManifestUrl, iconUrl, summary.
  models::CatalogEntry entry{"id", "Name", "m.json", std::nullopt, "i.png", std::nullopt};
  EXPECT_EQ(json::to_string_pretty(entry),
            "{\n  \"pluginId\": \"id\",\n  \"displayName\": \"Name\",\n  \"manifestUrl\": \"m.json\",\n"
            "  \"betaManifestUrl\": null,\n  \"iconUrl\": \"i.png\",\n  \"summary\": null\n}");
}

}  // namespace
