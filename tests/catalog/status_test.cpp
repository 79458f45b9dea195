/*
 * Checks how a plugin's catalog row is derived from three sources: install records in
 * ManagedInstallState, a stamp file inside the bundle, and whether anything exists at the bundle
 * path. The fixture works in a fresh temporary folder. record() stores a record under install_key
 * for a path text, stamp() writes a stamp into the bundle, and row() runs build_status against a
 * manifest offering the given version. version_options is checked for its order and relations, and
 * dashboard_from for its exact JSON text.
 */
#include "catalog/status.hpp"

#include <gtest/gtest.h>

#include "catalog/versions.hpp"
#include "catalog_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using models::PluginState;
using models::VersionRelation;

class StatusTest : public ::testing::Test {
 protected:
  // The install path is the temporary folder's own text, so bundle_path of this package equals
  // bundle().string() and records written with that text are found.
  models::PlatformPackage package() { return test::linux_package(dir_.path().string(), "Grain.ofx.bundle"); }
  std::filesystem::path bundle() { return dir_ / "Grain.ofx.bundle"; }
  // The key is built from the raw path text, so a path spelled differently from bundle_path's
  // result lands under another key.
  void record(const std::string& version, const std::string& path_text) {
    records_.installs[state::install_key("grain", path_text)] =
        models::InstallRecord{"grain", path_text, version, "com.example.grain", "2025-01-01T00:00:00+00:00"};
  }
  // The stamp carries an unknown "extra" field, and the reads below still get its version.
  // ASSERT_TRUE here ends only this helper, not the calling test.
  void stamp(const std::string& version) {
    ASSERT_TRUE(test::write_file(bundle() / state::STAMP_PATH,
                                 R"({"pluginId":"grain","installedVersion":")" + version +
                                     R"(","bundleIdentifier":"x","installedAt":"t","extra":1})"));
  }
  // Each call rebuilds the row from the current disk and records, so a test can change the fixture
  // between calls.
  models::PluginStatus row(const std::string& available) {
    return catalog::build_status(test::entry("grain", "m.json"), test::manifest("grain", available), package(),
                                 records_);
  }

  test::TempDir dir_;
  state::ManagedInstallState records_;
};

TEST_F(StatusTest, FactsFromRecordStampAndDisk) {
  // The facts are the version, whether the bundle path exists, and whether the install is managed;
  // with nothing on disk or recorded, all three are empty or false.
  EXPECT_EQ(catalog::install_facts("grain", package(), records_), (catalog::InstallFacts{std::nullopt, false, false}));

  std::filesystem::create_directories(bundle());
  // An empty bundle folder counts as present but gives no version and is not managed.
  EXPECT_EQ(catalog::install_facts("grain", package(), records_), (catalog::InstallFacts{std::nullopt, true, false}));

  stamp("2.0.0");
  EXPECT_EQ(catalog::install_facts("grain", package(), records_), (catalog::InstallFacts{"2.0.0", true, true}));

  record("1.0.0", bundle().string());  // the record wins over the stamp
  // For "blur" the record key does not match, yet the stamp still supplies 2.0.0 although its
  // pluginId is grain.
  EXPECT_EQ(catalog::install_facts("grain", package(), records_), (catalog::InstallFacts{"1.0.0", true, true}));
  // Other plugin ids do not match the key.
  EXPECT_EQ(catalog::install_facts("blur", package(), records_), (catalog::InstallFacts{"2.0.0", true, true}));
}

TEST_F(StatusTest, KeysMatchAsExactTexts) {
  // The doubled slash makes a key text different from bundle_path's single slash, so nothing is
  // managed.
  record("1.0.0", dir_.path().string() + "//Grain.ofx.bundle");
  EXPECT_EQ(catalog::install_facts("grain", package(), records_).managed, false);
  auto trailing = package();
  // With a trailing slash, bundle_path adds no second one, so the single-slash record written next
  // matches.
  trailing.install_path += "/";
  record("1.0.0", dir_.path().string() + "/Grain.ofx.bundle");
  EXPECT_EQ(catalog::install_facts("grain", trailing, records_).installed_version, "1.0.0");
}

TEST_F(StatusTest, BundlePathJoinsLiterally) {
  auto p = test::linux_package("/usr/OFX/Plugins", "A.ofx.bundle");
  EXPECT_EQ(catalog::bundle_path(p), "/usr/OFX/Plugins/A.ofx.bundle");
  p.install_path = "/usr/OFX/Plugins/";
  EXPECT_EQ(catalog::bundle_path(p), "/usr/OFX/Plugins/A.ofx.bundle");
  // An absolute bundle name replaces the install path entirely.
  p.bundle_name = "/elsewhere/A.ofx.bundle";
  EXPECT_EQ(catalog::bundle_path(p), "/elsewhere/A.ofx.bundle");
  // "~", "." and ".." are kept as written, not resolved.
  p = test::linux_package("~/OFX/./x/..", "A.ofx.bundle");
  EXPECT_EQ(catalog::bundle_path(p), "~/OFX/./x/../A.ofx.bundle");
}

TEST_F(StatusTest, StateRule) {
  EXPECT_EQ(row("1.0.0").state, PluginState::NotInstalled);

  // The record keeps the row managed with version "1.2", but nothing exists at the path, so it is
  // not installed.
  record("1.2", bundle().string());  // recorded, folder deleted by hand
  auto gone = row("1.2.0");
  EXPECT_EQ(gone.state, PluginState::NotInstalled);
  EXPECT_FALSE(gone.installed);
  EXPECT_TRUE(gone.managed);
  EXPECT_EQ(gone.installed_version, "1.2");

  std::filesystem::create_directories(bundle());
  struct Case {
    std::string available;
    PluginState state;
  };
  // Against the recorded 1.2: 1.2.0 is equal since missing parts are zero, 1.3 is newer, 1.1.9 is
  // older, and 1.2.0+b ranks above 1.2.0 because build metadata counts.
  for (const Case& c : {Case{"1.2.0", PluginState::UpToDate}, Case{"1.3", PluginState::UpdateAvailable},
                        Case{"1.1.9", PluginState::CatalogBehind}, Case{"1.2.0+b", PluginState::UpdateAvailable}}) {
    auto r = row(c.available);
    EXPECT_EQ(r.state, c.state) << c.available;
    // needs_update is set only for UpdateAvailable.
    EXPECT_EQ(r.needs_update, c.state == PluginState::UpdateAvailable);
    EXPECT_TRUE(r.installed);
  }
  records_.installs.clear();
  // Without a record or stamp, an existing bundle is Unmanaged whatever the catalog offers.
  EXPECT_EQ(row("1.2.0").state, PluginState::Unmanaged);
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.0 although their texts sort the other
  // way by bytes.
  stamp("1.10.0");
  EXPECT_EQ(row("1.9.0").state, PluginState::CatalogBehind);

  // A regular file at the bundle path counts as an existing bundle.
  std::filesystem::remove_all(bundle());
  // remove_all also deleted the stamp, so the file is present but unmanaged.
  ASSERT_TRUE(test::write_file(bundle(), "x"));
  EXPECT_EQ(row("1.0.0").state, PluginState::Unmanaged);
}

TEST_F(StatusTest, RowTakesManifestTextsOverEntryTexts) {
  auto e = test::entry("grain", "m.json");
  e.summary = "entry summary";
  e.icon_url = "entry.png";
  auto m = test::manifest("other-id", "1.0.0");
  auto r = catalog::build_status(e, m, package(), records_);
  // plugin_id comes from the entry even though the manifest's id differs, while the display name
  // comes from the manifest.
  EXPECT_EQ(r.plugin_id, "grain");
  EXPECT_EQ(r.display_name, "Name of other-id");
  EXPECT_EQ(r.summary, "entry summary");
  EXPECT_EQ(r.icon_url, "entry.png");
  EXPECT_EQ(r.release_notes, m.release_notes);
  EXPECT_EQ(r.install_path, dir_.path().string());
  EXPECT_EQ(r.bundle_name, "Grain.ofx.bundle");
  // A manifest summary set to an empty text replaces the entry's, so a set manifest value wins
  // even when empty.
  m.summary = "";
  m.icon_url = "manifest.png";
  m.release_notes_url = "https://h.test/notes";
  r = catalog::build_status(e, m, package(), records_);
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.icon_url, "manifest.png");
  EXPECT_EQ(r.release_notes_url, "https://h.test/notes");
}

TEST(DashboardFrom, WrapsRowsWithTheManagerSummary) {
  // The manager fields are fixed in the expected text, so this matches only a build reporting
  // them. A missing cache time serializes as null.
  auto d = catalog::dashboard_from("file:///srv/index.json", settings::Channel::Beta, {}, false, std::nullopt);
  EXPECT_EQ(json::to_string(d),
            R"({"manager":{"appVersion":"0.5.0","platform":"linux","arch":"x86_64","catalogUrl":"file:///srv/index.json"},)"
            R"("catalogSource":"file:///srv/index.json","channel":"beta","plugins":[],"catalogOffline":false,"catalogCachedAt":null})");
}

TEST(VersionOptions, OrderAndRelations) {
  auto m = test::manifest("grain", "2.0.0");
  m.release_date = "2025-02-01";
  // Each entry's date, file and note derive from its text, so the test can tell which entry an
  // option came from.
  auto add = [&](std::string v) { m.available_versions.push_back({v, "d" + v, v + ".json", {"n" + v}}); };
  for (auto v : {"1.0.0", "2.0.0", "1.5.0", "1.10.0", "1.5", "V2.0"}) add(v);

  // The listed 2.0.0 duplicates the manifest's version: one 2.0.0 comes out, first and current,
  // carrying the manifest's date and notes. V2.0 is equal by precedence but differs in text, so it
  // is kept.
  auto options = catalog::version_options(m, std::nullopt);
  std::vector<std::string> order;
  for (const auto& o : options) {
    order.push_back(o.version);
    EXPECT_EQ(o.relation, VersionRelation::NotInstalled);
  }
  // 1.5.0 and 1.5 are equal and keep the order in which they were added.
  EXPECT_EQ(order, (std::vector<std::string>{"2.0.0", "V2.0", "1.10.0", "1.5.0", "1.5", "1.0.0"}));
  EXPECT_TRUE(options[0].is_current);
  EXPECT_EQ(options[0].release_date, "2025-02-01");
  EXPECT_EQ(options[0].release_notes, m.release_notes);
  EXPECT_FALSE(options[1].is_current);
  EXPECT_EQ(options[2].release_date, "d1.10.0");
  EXPECT_EQ(options[2].release_notes, std::vector<std::string>{"n1.10.0"});

  // V1.5 parses as 1.5.0, so both 1.5.0 and 1.5 are Installed.
  options = catalog::version_options(m, "V1.5");
  EXPECT_EQ(options[0].relation, VersionRelation::Newer);
  EXPECT_EQ(options[3].relation, VersionRelation::Installed);  // 1.5.0
  EXPECT_EQ(options[4].relation, VersionRelation::Installed);  // 1.5
  EXPECT_EQ(options[5].relation, VersionRelation::Older);

  // An unparseable installed text forces a byte comparison, where "2.0.0" sorts below "custom".
  options = catalog::version_options(m, "custom");  // compared by bytes
  EXPECT_EQ(options[0].relation, VersionRelation::Older);

  EXPECT_EQ(catalog::version_options(test::manifest("grain", "1.0.0"), std::nullopt).size(), 1u);
}

TEST(VersionOptions, MixedParseableAndUnparseableListKeepsEveryItem) {
  auto m = test::manifest("grain", "2.0.0");
  // Fifteen mixed texts repeated three times give 45 items with duplicates, over which the
  // comparator is inconsistent.
  const char* texts[] = {"1.10.0.1", "1.9", "1.10", "custom", "latest", "V1.5", "", "10", "9.x", "1.0.0-rc.1",
                         "1.10.0.1", "0.1",  "1.9.0", "zz",    " 3"};
  for (int round = 0; round < 3; ++round)
    for (const char* t : texts) m.available_versions.push_back({t, std::nullopt, "x.json", {}});
  auto options = catalog::version_options(m, "1.9");
  // 2.0.0 is not among the texts, so the current option is added in front and the rest must be
  // exactly the list.
  ASSERT_EQ(options.size(), m.available_versions.size() + 1);
  std::multiset<std::string> in, out;
  for (const auto& v : m.available_versions) in.insert(v.version);
  for (std::size_t i = 1; i < options.size(); ++i) out.insert(options[i].version);
  EXPECT_EQ(in, out);
}

}  // namespace
