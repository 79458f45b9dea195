// Plugin actions end to end: a catalog on a loopback server or in local
// files, packages built by the tests, placement through the fake
// authorisation agent, install records, progress and the activity log.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity/activity.hpp"
#include "catalog_world.hpp"
#include "fake_host.hpp"
#include "installer/installer.hpp"
#include "models/ui_error.hpp"
#include "package_builders.hpp"
#include "progress_recorder.hpp"
#include "state/state.hpp"
#include "support/placed_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using models::PackageType;
using P = models::ProgressPhase;
using test::CatalogWorld;
using test::Plugin;
using test::PluginVersion;

const std::vector<P> kArchivePhases = {P::Preparing, P::Downloading, P::Verifying, P::Extracting,
                                       P::WaitingForAdmin, P::Installing};
const std::vector<P> kBundleDirPhases = {P::Preparing, P::Verifying, P::WaitingForAdmin, P::Installing};

// What the default plugin's bundle says about itself.
const std::string kGrainPlist = test::make_plist(
    {{"CFBundleIdentifier", "com.vellmoor.grain"}, {"CFBundleShortVersionString", "1.2.0"}});

// A hand-made zip of Grain's Info.plist and 64 KiB of code that declares
// `declared_size` bytes (default: its size), with the central records
// `central` (default: one for each entry).
std::string grain_raw_zip(std::optional<std::uint64_t> declared_size,
                          const std::vector<test::RawZipCentral>& central = {}) {
  return test::make_raw_zip({{.name = "Grain.ofx.bundle/Contents/Info.plist", .data = kGrainPlist},
                             {.name = "Grain.ofx.bundle/Contents/Linux-x86-64/Grain.ofx",
                              .data = std::string(64 << 10, '\0'),
                              .declared_size = declared_size}},
                            central);
}

// A file `levels` path components deep in Grain's bundle.
std::string deep_grain_path(std::size_t levels) {
  std::string path = "Grain.ofx.bundle/";
  for (std::size_t i = 2; i < levels; ++i) path += "a/";
  return path + "f";
}

base::Result<models::PluginOperationResult> act(test::ProgressRecorder& sink, const std::string& id,
                                                const std::string& action,
                                                std::optional<std::string> version = std::nullopt) {
  return installer::apply_plugin_action(sink, id, action, version);
}

std::map<std::string, models::InstallRecord> records() { return state::load().value().installs; }

std::string key_of(const CatalogWorld& world, const Plugin& plugin) {
  return plugin.id + "::" + world.bundle_path(plugin).string();
}

std::string code_of(const CatalogWorld& world, const Plugin& plugin) {
  return test::read_file(world.bundle_path(plugin) / "Contents" / "Linux-x86-64" / (plugin.name + ".ofx"));
}

std::string code_for(const Plugin& plugin, const std::string& version) {
  return "code of " + plugin.id + " " + version;
}

std::string ui_code(const base::Error& error) { return models::UiError::from_error("plugin_action", error).code; }

void write_stamp(const fs::path& bundle, const std::string& id, const std::string& version) {
  ASSERT_TRUE(test::write_file(bundle / "Contents" / "Resources" / "vellmoor-plugins.install.json",
                               R"({"pluginId":")" + id + R"(","installedVersion":")" + version +
                                   R"(","bundleIdentifier":"x","installedAt":"2024-01-01T00:00:00Z"})"));
}

// Places a bundle by hand, as another installer would.
void place_unmanaged(const CatalogWorld& world, const Plugin& plugin, const std::optional<std::string>& version,
                     const std::string& identifier) {
  fs::path bundle = world.bundle_path(plugin);
  fs::create_directories(bundle / "Contents" / "Linux-x86-64");
  ASSERT_TRUE(test::write_file(bundle / "Contents" / "Linux-x86-64" / (plugin.name + ".ofx"), "foreign code"));
  if (version) {
    std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                        identifier + "</string><key>CFBundleShortVersionString</key><string>" + *version +
                        "</string></dict></plist>";
    ASSERT_TRUE(test::write_file(bundle / "Contents" / "Info.plist", plist));
  }
}

Plugin tone_plugin() {
  Plugin tone;
  tone.id = "com.vellmoor.tone";
  tone.name = "Tone";
  tone.bundle_name = "Tone.ofx.bundle";
  tone.identifier = "com.vellmoor.tone";
  return tone;
}

// Where Grain keeps its private library behind its version link, and an
// icon link, inside its bundle.
constexpr const char* kGrainLibraryLink = "Contents/Libraries/libvlrgrain.so.1";
constexpr const char* kGrainIconLink = "Contents/Resources/Grain.png";

// A path inside Grain's bundle, as a package holds it.
std::string in_grain(const std::string& path) { return "Grain.ofx.bundle/" + path; }

// Grain's bundle (Info.plist and code) and `extra` items as a package of
// `kind`.
std::string grain_package(test::ArchiveKind kind, const std::vector<test::PackageItem>& extra) {
  std::vector<test::PackageItem> items = {
      {test::PackageItem::Folder, "Grain.ofx.bundle"},
      {test::PackageItem::File, in_grain("Contents/Info.plist"), kGrainPlist},
      {test::PackageItem::File, in_grain("Contents/Linux-x86-64/Grain.ofx"), "code", 0755},
  };
  items.insert(items.end(), extra.begin(), extra.end());
  return test::make_package(kind, items);
}

// --- installs ------------------------------------------------------------

TEST(Install, EveryPackageKindFromServerAndLocalFiles) {
  struct Case {
    const char* what;
    CatalogWorld::Source source;
    PackageType type;
    std::function<std::optional<std::string>(const CatalogWorld&, const Plugin&)> url;
  };
  const auto relative = [](const CatalogWorld&, const Plugin&) { return std::optional<std::string>(); };
  const auto file_url = [](const CatalogWorld& w, const Plugin& p) {
    return std::optional<std::string>("file://" + (w.site_dir() / "catalog" / "packages" /
                                                   (p.id + "-1.2.0" +
                                                    (p.current.type == PackageType::TarGz ? ".tar.gz" : ".zip")))
                                                      .string());
  };
  const auto plain_path = [&](const CatalogWorld& w, const Plugin& p) {
    return std::optional<std::string>(file_url(w, p)->substr(7));
  };
  const Case cases[] = {
      {"zip over HTTP", CatalogWorld::Source::Http, PackageType::Zip, relative},
      {"tar.gz over HTTP", CatalogWorld::Source::Http, PackageType::TarGz, relative},
      {"bundle folder", CatalogWorld::Source::Http, PackageType::BundleDir, relative},
      {"zip from local catalog", CatalogWorld::Source::LocalFiles, PackageType::Zip, relative},
      {"tar.gz at a file:// address", CatalogWorld::Source::LocalFiles, PackageType::TarGz, file_url},
      {"zip at a plain path", CatalogWorld::Source::Http, PackageType::Zip, plain_path},
      {"bundle folder at a file:// address", CatalogWorld::Source::LocalFiles, PackageType::BundleDir,
       [](const CatalogWorld& w, const Plugin& p) {
         return std::optional<std::string>("file://" + (w.root() / "bundles" / p.id / "1.2.0" / p.bundle_name).string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogWorld world(c.source);
    Plugin grain;
    grain.current.type = c.type;
    grain.current.download_url = c.url(world, grain);
    world.publish({grain});

    test::ProgressRecorder sink;
    auto result = act(sink, grain.id, "install");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, (models::PluginOperationResult{grain.id, "install", "1.2.0", "Grain 1.2.0 installed."}));
    EXPECT_EQ(sink.phases(grain.id), c.type == PackageType::BundleDir ? kBundleDirPhases : kArchivePhases);

    EXPECT_EQ(code_of(world, grain), code_for(grain, "1.2.0"));
    EXPECT_FALSE(fs::exists(world.bundle_path(grain).parent_path() / "__MACOSX"));
    test::expect_placed_as_root(world.bundle_path(grain));

    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    const models::InstallRecord& record = stored.at(key_of(world, grain));
    EXPECT_EQ(record.plugin_id, grain.id);
    EXPECT_EQ(record.bundle_path, world.bundle_path(grain).string());
    EXPECT_EQ(record.installed_version, "1.2.0");
    EXPECT_EQ(record.bundle_identifier, grain.identifier);
    EXPECT_TRUE(record.installed_at.ends_with("+00:00"));

    EXPECT_TRUE(fs::is_empty(world.tmp_dir())) << "staging or working folder left behind";
    ASSERT_EQ(world.agent().calls().size(), 1u);

    auto log = activity::recent().value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].outcome, models::ActivityOutcome::Succeeded);
    EXPECT_EQ(log[0].action, "install");
    EXPECT_EQ(log[0].version, "1.2.0");
    EXPECT_EQ(log[0].summary, "Grain 1.2.0 installed.");
  }
}

TEST(Install, ByteEventsFollowTheDownload) {
  CatalogWorld world;
  Plugin grain;
  grain.current.type = PackageType::TarGz;
  world.publish({grain});
  const auto size = world.package_bytes(grain, grain.current).size();

  test::ProgressRecorder sink;
  ASSERT_TRUE(act(sink, grain.id, "install"));
  std::vector<models::InstallProgress> downloads;
  for (const auto& e : sink.events())
    if (e.progress.phase == P::Downloading) downloads.push_back(e.progress);
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(downloads.front().bytes_received, 0u);
  EXPECT_EQ(downloads.back().bytes_received, size);
  EXPECT_EQ(downloads.back().bytes_total, size);
  for (const auto& e : sink.events()) {
    if (e.progress.phase == P::Downloading) continue;
    EXPECT_FALSE(e.progress.bytes_received || e.progress.bytes_total);
  }
}

TEST(Install, ReplacingABundleRollsBackWhenTheCopyFails) {
  CatalogWorld world;
  Plugin grain;
  grain.current.version = "1.0.0";
  world.publish({grain});
  test::ProgressRecorder sink;
  ASSERT_TRUE(act(sink, grain.id, "install"));

  grain.current.version = "1.1.0";
  world.publish({grain});
  // A cp that copies, then fails: the backup must come back.
  fs::path shim = world.root() / "shim";
  ASSERT_TRUE(test::write_file(shim / "cp", "#!/bin/sh\n/bin/cp \"$@\"\necho 'cp: write error: No space left on device' >&2\nexit 1\n"));
  fs::permissions(shim / "cp", fs::perms::owner_all);
  world.env().set("PATH", shim.string() + ":" + std::getenv("PATH"));

  auto result = act(sink, grain.id, "update");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "The plugin could not be installed: cp: write error: No space left on device");
  EXPECT_EQ(code_of(world, grain), code_for(grain, "1.0.0"));
  EXPECT_FALSE(fs::exists(world.plugins_dir() / "Grain.ofx.bundle.vlr-backup"));
  EXPECT_EQ(records().at(key_of(world, grain)).installed_version, "1.0.0");
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));

  auto log = activity::recent().value();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].outcome, models::ActivityOutcome::Failed);
  EXPECT_EQ(log[0].action, "update");
  EXPECT_EQ(log[0].details, result.error().to_string());
}

TEST(Install, CancelledOrFailedPromptChangesNothing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> agent;
    std::string inner;
    std::string code;
  };
  const Case cases[] = {
      {{{"MODE", "cancel"}}, "The administrator prompt was cancelled", "elevation_cancelled"},
      {{{"MODE", "dismiss"}}, "The administrator prompt was cancelled", "elevation_cancelled"},
      {{{"MODE", "fail"}, {"TEXT", "Request Dismissed\\n"}, {"EXIT", "1"}}, "The administrator prompt was cancelled",
       "elevation_cancelled"},
      {{{"MODE", "fail"}, {"TEXT", " \\n\\t"}, {"EXIT", "1"}}, "The privileged command failed", "unknown"},
      {{{"MODE", "fail"}, {"TEXT", "\\0377\\0376"}, {"EXIT", "1"}}, "The privileged command failed", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner + " / " + c.agent.front().second);
    CatalogWorld world;
    Plugin grain;
    world.publish({grain});
    for (const auto& [name, value] : c.agent) world.agent().set(name, value);

    test::ProgressRecorder sink;
    auto result = act(sink, grain.id, "install");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "The plugin could not be installed: " + c.inner);
    EXPECT_EQ(ui_code(result.error()), c.code);
    EXPECT_EQ(sink.phases(), (std::vector<P>{P::Preparing, P::Downloading, P::Verifying, P::Extracting,
                                             P::WaitingForAdmin}));
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(fs::exists(world.bundle_path(grain)));
    EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
    auto log = activity::recent().value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].outcome, models::ActivityOutcome::Failed);
    EXPECT_EQ(log[0].version, std::nullopt);
  }
}

TEST(Install, VersionDirectionForEveryPlacingAction) {
  CatalogWorld world;
  Plugin grain;
  grain.current.version = "1.9.0";
  grain.others = {PluginVersion{.version = "2.0.0"}, PluginVersion{.version = "2.1.0"}};
  world.publish({grain});
  test::ProgressRecorder sink;
  ASSERT_TRUE(act(sink, grain.id, "install", "2.0.0"));  // managed 2.0.0 from here on

  struct Case {
    const char* action;
    std::optional<std::string> version;
    std::string expected;  // the message, or the error
    bool ok;
  };
  const std::string older = "1.9.0 is older than the installed copy. Choose it from the version list to downgrade.";
  const Case cases[] = {
      {"update", std::nullopt, older, false},
      {"install", std::nullopt, older, false},
      {"reinstall", std::nullopt, older, false},
      {"downgrade", "2.0.0", "2.0.0 is not older than the installed copy, so it is not a downgrade.", false},
      {"downgrade", "2.1.0", "2.1.0 is not older than the installed copy, so it is not a downgrade.", false},
      {"reinstall", "2.0.0", "Grain 2.0.0 reinstalled.", true},
      {"update", "2.1.0", "Grain updated to 2.1.0.", true},
      {"downgrade", "1.9.0", "Grain downgraded to 1.9.0.", true},
      {"install", "2.1.0", "Grain 2.1.0 installed.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.version.value_or("(current)"));
    std::size_t calls = world.agent().calls().size();
    auto result = act(sink, grain.id, c.action, c.version);
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->message, c.expected);
      EXPECT_EQ(result->action, c.action);
      EXPECT_EQ(records().at(key_of(world, grain)).installed_version, result->version);
      EXPECT_EQ(code_of(world, grain), code_for(grain, result->version));
    } else {
      EXPECT_EQ(result.error().to_string(), c.expected);
      EXPECT_EQ(world.agent().calls().size(), calls) << "refused before the prompt";
    }
    EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
  }

  // An unmanaged bundle has no known version: never older, so no downgrade.
  Plugin tone = tone_plugin();
  tone.current.version = "1.0.0";
  tone.others = {PluginVersion{.version = "0.9.0"}};
  world.publish({grain, tone});
  place_unmanaged(world, tone, "3.0.0", tone.identifier);
  auto refused = act(sink, tone.id, "downgrade", "0.9.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "0.9.0 is not older than the installed copy, so it is not a downgrade.");
  // Any other action replaces the unmanaged bundle.
  auto replaced = act(sink, tone.id, "install", "0.9.0");
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(code_of(world, tone), code_for(tone, "0.9.0"));
}

TEST(Install, StagingFailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(const CatalogWorld&, Plugin&)> tweak;
    std::function<std::string(const CatalogWorld&)> error;
    P last_phase;
  };
  const Case cases[] = {
      {"checksum", [](const CatalogWorld&, Plugin& p) { p.current.sha256 = std::string(64, 'A'); },
       [](const CatalogWorld&) { return std::string("Checksum mismatch. Expected ") + std::string(64, 'A') + ", got "; },
       P::Verifying},
      {"bundle named differently",
       [](const CatalogWorld&, Plugin& p) {
         p.current.type = PackageType::TarGz;
         p.current.bundle_folder = "Other.ofx.bundle";
       },
       [](const CatalogWorld&) {
         return std::string("Expected a bundle named Grain.ofx.bundle, but the package contained Other.ofx.bundle");
       },
       P::Extracting},
      {"no bundle", [](const CatalogWorld&, Plugin& p) { p.current.bundle_folder = "Grain"; },
       [](const CatalogWorld&) { return std::string("No .ofx.bundle was found inside the downloaded package"); },
       P::Extracting},
      {"identifier", [](const CatalogWorld&, Plugin& p) { p.current.plist_identifier = "com.other"; },
       [](const CatalogWorld&) {
         return std::string("Bundle identifier mismatch. Expected com.vellmoor.grain, found com.other");
       },
       P::Extracting},
      {"missing package", [](const CatalogWorld&, Plugin& p) { p.current.download_url = "../packages/none.zip"; },
       [](const CatalogWorld& w) {
         return "Download failed for " + w.catalog_url().substr(0, w.catalog_url().size() - 10) +
                "com.vellmoor.grain/../packages/none.zip: HTTP status 404";
       },
       P::Preparing},
      // Extraction refusals, some after files are written.
      {"zip entries sharing data",
       [](const CatalogWorld&, Plugin& p) {
         p.current.package = grain_raw_zip(std::nullopt, {{.entry = 0}, {.entry = 1}, {.entry = 1}, {.entry = 1}});
       },
       [](const CatalogWorld&) { return std::string("The downloaded package is not a valid zip archive: "); },
       P::Extracting},
      {"zip entry larger than declared",
       [](const CatalogWorld&, Plugin& p) { p.current.package = grain_raw_zip(100); },
       [](const CatalogWorld&) {
         return std::string(
             "Failed to extract the downloaded package: Grain.ofx.bundle/Contents/Linux-x86-64/Grain.ofx does not "
             "unpack to the 100 bytes the archive declares");
       },
       P::Extracting},
      {"tar hard link carrying a link out",
       [](const CatalogWorld&, Plugin& p) {
         p.current.type = PackageType::TarGz;
         p.current.package = test::make_tar({
             {.path = "Grain.ofx.bundle/Contents/Info.plist", .data = kGrainPlist},
             {.path = "lib/a/b/up", .kind = test::TarKind::Symlink, .link = "../../../Grain.ofx.bundle"},
             {.path = "Grain.ofx.bundle/up", .kind = test::TarKind::Hardlink, .link = "lib/a/b/up"},
         });
       },
       [](const CatalogWorld&) {
         return std::string(
             "Failed to extract the downloaded package: Grain.ofx.bundle/up links to ../../../Grain.ofx.bundle, "
             "outside the package");
       },
       P::Extracting},
      // A few hundred bytes of package whose one file lies 3,000 levels
      // deep: refused while unpacking, before any step walks such a tree.
      {"tar entry 3,000 levels deep",
       [](const CatalogWorld&, Plugin& p) {
         p.current.type = PackageType::TarGz;
         p.current.package = test::make_tar({{.path = "Grain.ofx.bundle/Contents/Info.plist", .data = kGrainPlist},
                                             {.path = deep_grain_path(3000), .data = "x"}});
       },
       [](const CatalogWorld&) {
         return "Failed to extract the downloaded package: " + deep_grain_path(3000).substr(0, 60) +
                "\u2026 is nested 3000 levels deep; a package may nest its files at most 128 levels deep";
       },
       P::Extracting},
      {"zip entry 200 levels deep",
       [](const CatalogWorld&, Plugin& p) {
         p.current.package = test::make_zip({{.name = "Grain.ofx.bundle/Contents/Info.plist", .data = kGrainPlist},
                                             {.name = deep_grain_path(200), .data = "x"}});
       },
       [](const CatalogWorld&) {
         return "Failed to extract the downloaded package: " + deep_grain_path(200).substr(0, 60) +
                "\u2026 is nested 200 levels deep; a package may nest its files at most 128 levels deep";
       },
       P::Extracting},
      // Links the privileged copy would carry out of the bundle.
      {"zip link leading out of the package",
       [](const CatalogWorld&, Plugin& p) {
         p.current.package = grain_package(
             test::ArchiveKind::Zip,
             {{test::PackageItem::Link, in_grain(kGrainLibraryLink), "../../../../libvlrgrain.so.1.0.0"}});
       },
       [](const CatalogWorld&) {
         return "Failed to extract the downloaded package: Grain.ofx.bundle/" + std::string(kGrainLibraryLink) +
                " links to ../../../../libvlrgrain.so.1.0.0, outside the package";
       },
       P::Extracting},
      {"zip link leading out of the bundle",
       [](const CatalogWorld&, Plugin& p) {
         p.current.package =
             grain_package(test::ArchiveKind::Zip,
                           {{test::PackageItem::File, "shared/grain.png", "png"},
                            {test::PackageItem::Link, in_grain(kGrainIconLink), "../../../shared/grain.png"}});
       },
       [](const CatalogWorld&) {
         return "The bundle holds a link that points outside it: " + std::string(kGrainIconLink) +
                " -> ../../../shared/grain.png";
       },
       P::Extracting},
      {"device as package", [](const CatalogWorld&, Plugin& p) { p.current.download_url = "/dev/zero"; },
       [](const CatalogWorld&) { return std::string("Failed to read /dev/zero: Not a regular file"); }, P::Preparing},
      {"missing bundle folder",
       [](const CatalogWorld& w, Plugin& p) {
         p.current.type = PackageType::BundleDir;
         p.current.download_url = (w.root() / "nowhere" / "Grain.ofx.bundle").string();
       },
       [](const CatalogWorld& w) { return "Source bundle not found at " + (w.root() / "nowhere" / "Grain.ofx.bundle").string(); },
       P::Preparing},
      {"bundle folder with a dangling link",
       [](const CatalogWorld& w, Plugin& p) {
         const fs::path bundle = test::make_bundle_dir(w.root() / "own", p.bundle_name, p.identifier, "1.2.0");
         fs::create_symlink("libvlrgrain.so.1.0.0", bundle / "Contents" / "libvlrgrain.so.1");
         p.current.type = PackageType::BundleDir;
         p.current.download_url = bundle.string();
       },
       [](const CatalogWorld& w) {
         return (w.root() / "own" / "Grain.ofx.bundle" / "Contents" / "libvlrgrain.so.1").string() +
                ": No such file or directory";
       },
       P::Verifying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogWorld world;
    Plugin grain;
    c.tweak(world, grain);
    world.publish({grain});
    test::ProgressRecorder sink;
    auto result = act(sink, grain.id, "install");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), StartsWith(c.error(world)));
    EXPECT_EQ(sink.phases().back(), c.last_phase);
    EXPECT_TRUE(world.agent().calls().empty());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
    if (std::string(c.what) == "checksum") {
      EXPECT_EQ(ui_code(result.error()), "checksum_mismatch");
    }
  }
}

// Real plugin bundles ship their private libraries behind version links,
// and sometimes icons behind links. From a zip as from a tar.gz, they are
// placed as links, and the library loads through its link where it was
// placed.
TEST(Install, ABundlesLinksArePlacedAsLinksFromEitherArchive) {
  const std::string library = test::read_file(VLR_GRAIN_LIBRARY);
  ASSERT_FALSE(library.empty()) << VLR_GRAIN_LIBRARY;
  using Item = test::PackageItem;
  const std::vector<Item> items = {
      {Item::Link, in_grain(kGrainLibraryLink), "libvlrgrain.so.1.0.0"},
      {Item::File, in_grain("Contents/Libraries/libvlrgrain.so.1.0.0"), library, 0755},
      {Item::File, in_grain("Contents/Resources/icons/grain.png"), "png"},
      {Item::Link, in_grain(kGrainIconLink), "../Resources/icons/grain.png"},
  };
  for (const test::ArchiveKind kind : {test::ArchiveKind::Zip, test::ArchiveKind::TarGz}) {
    const bool zip = kind == test::ArchiveKind::Zip;
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    CatalogWorld world;
    Plugin grain;
    grain.current.type = zip ? PackageType::Zip : PackageType::TarGz;
    grain.current.package = grain_package(kind, items);
    world.publish({grain});

    test::ProgressRecorder sink;
    auto result = act(sink, grain.id, "install");
    ASSERT_TRUE(result) << result.error().to_string();
    const fs::path bundle = world.bundle_path(grain);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(bundle / kGrainLibraryLink, ec), "libvlrgrain.so.1.0.0") << ec.message();
    EXPECT_EQ(fs::read_symlink(bundle / kGrainIconLink, ec), "../Resources/icons/grain.png") << ec.message();
    EXPECT_EQ(test::read_file(bundle / kGrainIconLink), "png");
    test::expect_placed_as_root(bundle);

    // What a host does with the plugin's library.
    const std::string placed = (bundle / kGrainLibraryLink).string();
    void* handle = ::dlopen(placed.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto answer = reinterpret_cast<int (*)()>(::dlsym(handle, "vlr_grain_answer"));
    EXPECT_NE(answer, nullptr) << ::dlerror();
    if (answer) {
      EXPECT_EQ(answer(), 42);
    }
    ::dlclose(handle);
  }
}

TEST(Install, RefusedWhileAHostRuns) {
  CatalogWorld world;
  fs::create_directories(world.root() / "hosts");
  test::FakeHost host(world.root() / "hosts", "vlr-fake-resolve");
  ASSERT_TRUE(host.running());
  Plugin grain;
  grain.hosts = {"Vlr-Fake-Resolve.exe"};
  world.publish({grain});

  test::ProgressRecorder sink;
  auto result = act(sink, grain.id, "install");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Close the running host applications before continuing: Vlr-Fake-Resolve.exe");
  EXPECT_EQ(ui_code(result.error()), "host_running");
  EXPECT_EQ(sink.phases(), std::vector<P>{P::Preparing});
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));

  place_unmanaged(world, grain, "1.0.0", grain.identifier);
  write_stamp(world.bundle_path(grain), grain.id, "1.0.0");
  auto removal = act(sink, grain.id, "uninstall");
  ASSERT_FALSE(removal);
  EXPECT_EQ(ui_code(removal.error()), "host_running");
  EXPECT_TRUE(fs::exists(world.bundle_path(grain)));
}

TEST(Install, OfflineCatalogPausesInstallsButNotRemovalOrAdoption) {
  CatalogWorld world;
  Plugin grain;
  Plugin tone = tone_plugin();
  world.publish({grain, tone});
  test::ProgressRecorder sink;
  ASSERT_TRUE(act(sink, grain.id, "install"));
  world.write_cache({grain, tone});
  world.go_offline();

  for (const char* action : {"install", "update", "reinstall", "downgrade"}) {
    auto refused = act(sink, grain.id, action);
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().to_string(), std::string("This ") + action + " is paused until the catalog loads");
    EXPECT_EQ(ui_code(refused.error()), "catalog_offline");
  }
  EXPECT_EQ(world.agent().calls().size(), 1u);
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));

  auto removed = act(sink, grain.id, "uninstall", "9.9.9");
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, (models::PluginOperationResult{grain.id, "uninstall", "1.2.0", "Grain removed."}));
  EXPECT_FALSE(fs::exists(world.bundle_path(grain)));
  EXPECT_TRUE(records().empty());

  place_unmanaged(world, tone, "0.8.0", tone.identifier);
  auto adopted = act(sink, tone.id, "adopt");
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  EXPECT_EQ(adopted->version, "0.8.0");
}

TEST(Install, ConcurrentActionsOnDifferentPluginsAreBothRecorded) {
  CatalogWorld world;
  world.agent().set("DELAY", "0.3");
  Plugin grain;
  Plugin tone = tone_plugin();
  tone.current.type = PackageType::TarGz;
  world.publish({grain, tone});

  test::ProgressRecorder sink;
  base::Result<models::PluginOperationResult> a = base::fail("not run"), b = base::fail("not run");
  std::thread first([&] { a = act(sink, grain.id, "install"); });
  std::thread second([&] { b = act(sink, tone.id, "install"); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(activity::recent().value().size(), 2u);
  EXPECT_EQ(sink.phases(grain.id), kArchivePhases);
  EXPECT_EQ(sink.phases(tone.id), kArchivePhases);
  EXPECT_EQ(code_of(world, grain), code_for(grain, "1.2.0"));
  EXPECT_EQ(code_of(world, tone), code_for(tone, "1.2.0"));
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
}

TEST(Install, PacedActionHoldsEveryPhase) {
  CatalogWorld world;
  world.env().set("VLR_PROGRESS_PACE_MS", "150");
  Plugin grain;
  grain.current.type = PackageType::BundleDir;
  world.publish({grain});
  test::ProgressRecorder sink;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(act(sink, grain.id, "install"));
  auto took = std::chrono::steady_clock::now() - begin;
  // Four phases, each held for the pace, the last one before answering.
  EXPECT_GE(took, std::chrono::milliseconds(4 * 150 - 20));
  // A phase begins a pace after the one before it began, and its event is
  // recorded after it began but, on a busy machine, any time later; so only
  // between an event and the one two before it is a whole pace sure to lie.
  auto events = sink.events();
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 2; i < events.size(); ++i)
    EXPECT_GE(events[i].at - events[i - 2].at, std::chrono::milliseconds(150));
}

TEST(Install, HostileInfoPlistFailsTheActionOnEveryRouteAndTheNextActionWorks) {
  using namespace std::string_literals;
  test::BinaryPlist nul;
  const std::size_t root = nul.dict({{nul.ascii("CFBundleIdentifier"), nul.utf16(u"com.vellmoor.grain\0"s)}});
  struct Hostile {
    const char* what;
    std::string plist;
    std::string error;
  };
  const Hostile plists[] = {
      {"UTF-16 identifier holding U+0000", nul.bytes(root), "The property list holds a string with a NUL character"},
      {"XML nested 60,000 levels", test::deep_xml_plist(60'000),
       "The property list is nested more than 32 levels deep"},
      {"binary nested 60,000 levels", test::deep_binary_plist(60'000),
       "The property list is nested more than 32 levels deep"},
  };
  enum class Route { ZipPackage, BundleFolder, Adopt };
  for (const Hostile& h : plists) {
    for (Route route : {Route::ZipPackage, Route::BundleFolder, Route::Adopt}) {
      SCOPED_TRACE(std::string(h.what) + " / route " + std::to_string(static_cast<int>(route)));
      CatalogWorld world;
      Plugin grain;
      Plugin tone = tone_plugin();
      if (route == Route::BundleFolder) grain.current.type = PackageType::BundleDir;
      if (route != Route::Adopt) grain.current.info_plist = h.plist;
      world.publish({grain, tone});
      if (route == Route::Adopt) {
        place_unmanaged(world, grain, "1.0.0", grain.identifier);
        ASSERT_TRUE(test::write_file(world.bundle_path(grain) / "Contents" / "Info.plist", h.plist));
      }

      test::ProgressRecorder sink;
      const char* action = route == Route::Adopt ? "adopt" : "install";
      auto result = act(sink, grain.id, action);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "Failed to read the bundle's Info.plist: " + h.error);
      EXPECT_EQ(sink.phases().back(), route == Route::Adopt          ? P::Preparing
                                      : route == Route::BundleFolder ? P::Verifying
                                                                     : P::Extracting);
      EXPECT_TRUE(world.agent().calls().empty());
      EXPECT_TRUE(records().empty());
      EXPECT_TRUE(fs::is_empty(world.tmp_dir())) << "staging folder left behind";
      auto log = activity::recent().value();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].action, action);
      EXPECT_EQ(log[0].outcome, models::ActivityOutcome::Failed);
      EXPECT_EQ(log[0].details, result.error().to_string());

      // The program goes on: the next action succeeds.
      auto next = act(sink, tone.id, "install");
      ASSERT_TRUE(next) << next.error().to_string();
      EXPECT_EQ(code_of(world, tone), code_for(tone, "1.2.0"));
    }
  }
}

// --- adopt and uninstall --------------------------------------------------

TEST(Adopt, TakesOverAForeignBundleWithoutTouchingIt) {
  CatalogWorld world;
  Plugin grain;
  world.publish({grain});
  test::ProgressRecorder sink;

  auto missing = act(sink, grain.id, "adopt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Grain is not installed.");

  place_unmanaged(world, grain, "1.1.0", "com.someone.else");
  auto mismatch = act(sink, grain.id, "adopt");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "Bundle identifier mismatch. Expected com.vellmoor.grain, found com.someone.else");

  place_unmanaged(world, grain, "1.1.0", grain.identifier);
  auto adopted = act(sink, grain.id, "adopt", "5.0.0");
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  EXPECT_EQ(*adopted, (models::PluginOperationResult{grain.id, "adopt", "1.1.0", "Grain is now managed by this app."}));
  EXPECT_EQ(records().at(key_of(world, grain)).installed_version, "1.1.0");
  EXPECT_EQ(code_of(world, grain), "foreign code");
  EXPECT_TRUE(world.agent().calls().empty());
  EXPECT_EQ(sink.phases(), std::vector<P>{P::Preparing});

  auto again = act(sink, grain.id, "adopt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Grain is already managed by this app.");
  EXPECT_EQ(ui_code(again.error()), "already_managed");
}

TEST(Adopt, StampOnlyAndPlistLessBundles) {
  CatalogWorld world;
  Plugin grain;
  world.publish({grain});
  test::ProgressRecorder sink;

  place_unmanaged(world, grain, "1.0.0", grain.identifier);
  write_stamp(world.bundle_path(grain), grain.id, "1.0.0");
  auto stamped = act(sink, grain.id, "adopt");
  ASSERT_FALSE(stamped);
  EXPECT_EQ(stamped.error().to_string(), "Grain is already managed by this app.");

  fs::remove_all(world.bundle_path(grain));
  place_unmanaged(world, grain, std::nullopt, "");  // no Info.plist at all
  auto adopted = act(sink, grain.id, "adopt");
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  EXPECT_EQ(adopted->version, "1.2.0");  // the catalog's version
  EXPECT_EQ(records().at(key_of(world, grain)).installed_version, "");
}

TEST(Uninstall, Preconditions) {
  CatalogWorld world;
  Plugin grain;
  world.publish({grain});
  test::ProgressRecorder sink;

  auto nothing = act(sink, grain.id, "uninstall");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "Grain is not installed.");

  place_unmanaged(world, grain, "1.0.0", grain.identifier);
  auto foreign = act(sink, grain.id, "uninstall");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "Grain was not installed by this app, so it will not be removed automatically.");
  EXPECT_TRUE(fs::exists(world.bundle_path(grain)));

  // Managed through its stamp alone: removed, and the state file rewritten.
  write_stamp(world.bundle_path(grain), grain.id, "1.0.0");
  auto stamped = act(sink, grain.id, "uninstall");
  ASSERT_TRUE(stamped) << stamped.error().to_string();
  EXPECT_FALSE(fs::exists(world.bundle_path(grain)));
  EXPECT_EQ(test::read_file(world.data_dir() / "install-state.json"), "{\n  \"installs\": {}\n}");

  // A record whose bundle is gone: not installed, and the record stays.
  ASSERT_TRUE(act(sink, grain.id, "install"));
  fs::remove_all(world.bundle_path(grain));
  auto gone = act(sink, grain.id, "uninstall");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Grain is not installed.");
  EXPECT_EQ(records().size(), 1u);
}

TEST(Uninstall, RemovesThroughThePromptAndForgetsTheRecord) {
  CatalogWorld world;
  Plugin grain;
  Plugin tone = tone_plugin();
  world.publish({grain, tone});
  test::ProgressRecorder setup;
  ASSERT_TRUE(act(setup, grain.id, "install"));
  ASSERT_TRUE(act(setup, tone.id, "install"));

  world.agent().set("MODE", "dismiss");
  test::ProgressRecorder dismissed;
  auto refused = act(dismissed, grain.id, "uninstall");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The plugin could not be removed: The administrator prompt was cancelled");
  EXPECT_EQ(dismissed.phases(), (std::vector<P>{P::Preparing, P::WaitingForAdmin}));
  EXPECT_TRUE(fs::exists(world.bundle_path(grain)));
  EXPECT_EQ(records().size(), 2u);

  world.agent().set("MODE", "run");
  test::ProgressRecorder sink;
  auto removed = act(sink, grain.id, "uninstall");
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->message, "Grain removed.");
  EXPECT_EQ(sink.phases(), (std::vector<P>{P::Preparing, P::WaitingForAdmin, P::Removing}));
  EXPECT_FALSE(fs::exists(world.bundle_path(grain)));
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains(key_of(world, tone)));
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
  EXPECT_EQ(world.agent().calls().back().size(), 5u);
}

// --- the entry -------------------------------------------------------------

TEST(Entry, UnknownActionWordsAreRefusedAndLogged) {
  CatalogWorld world;
  Plugin grain;
  world.publish({grain});
  for (const char* word : {"Install", "install ", "remove"}) {
    test::ProgressRecorder sink;
    auto result = act(sink, grain.id, word);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), std::string("Unknown action `") + word + "`");
    EXPECT_TRUE(sink.events().empty());
  }
  auto log = activity::recent().value();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].action, "remove");
  EXPECT_EQ(log[0].outcome, models::ActivityOutcome::Failed);
  EXPECT_EQ(log[0].summary, "Something went wrong.");
  EXPECT_EQ(log[2].action, "Install");
}

TEST(Entry, UnsafeCatalogLocationsAreRefusedBeforeAnything) {
  struct Case {
    std::string install_path;
    std::string bundle_name;
  };
  const Case cases[] = {{"/", "home"}, {"/", "Grain.ofx.bundle"}, {"relative/plugins", "Grain.ofx.bundle"},
                        {"/usr/OFX/../..", "Grain.ofx.bundle"}, {"/usr/OFX", "-rf.ofx.bundle"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_path + " " + c.bundle_name);
    CatalogWorld world;
    Plugin grain;
    grain.install_path = c.install_path;
    grain.bundle_name = c.bundle_name;
    world.publish({grain});
    for (const char* action : {"install", "adopt", "uninstall"}) {
      test::ProgressRecorder sink;
      auto result = act(sink, grain.id, action);
      ASSERT_FALSE(result) << action;
      EXPECT_THAT(result.error().to_string(), StartsWith("The catalog gives Grain an unsafe location: "));
      EXPECT_THAT(result.error().to_string(),
                  HasSubstr("\"" + (c.bundle_name.ends_with(".ofx.bundle") && !c.bundle_name.starts_with("-")
                                        ? c.install_path
                                        : c.bundle_name) +
                            "\""));
    }
    EXPECT_TRUE(world.agent().calls().empty());
    EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
  }
}

// An install folder another account could swap while the privileged copy
// runs: installing and removing stop before the prompt; adopting has no
// privileged step and takes the bundle over.
TEST(Entry, InstallFoldersOthersCanChangeAreRefusedBeforeThePrompt) {
  CatalogWorld world;
  fs::path shared = world.root() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  Plugin grain;
  grain.install_path = (shared / "plugins").string();
  world.publish({grain});
  const std::string refusal = "The install folder of Grain is not safe to change as administrator: the folder \"" +
                              shared.string() + "\" on the way to the install folder \"" + *grain.install_path +
                              "\" is writable by its group or by others; remove write access for group and others: "
                              "chmod go-w '" +
                              shared.string() + "'";

  test::ProgressRecorder sink;
  auto installed = act(sink, grain.id, "install");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(), refusal);
  EXPECT_EQ(sink.phases(), std::vector<P>{P::Preparing});
  EXPECT_TRUE(world.agent().calls().empty());
  EXPECT_TRUE(fs::is_empty(world.tmp_dir()));
  EXPECT_FALSE(fs::exists(shared / "plugins"));

  place_unmanaged(world, grain, "1.0.0", grain.identifier);
  auto adopted = act(sink, grain.id, "adopt");
  ASSERT_TRUE(adopted) << adopted.error().to_string();

  auto removed = act(sink, grain.id, "uninstall");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(), refusal);
  EXPECT_TRUE(fs::exists(world.bundle_path(grain)));
  EXPECT_TRUE(world.agent().calls().empty());
}

TEST(Entry, SuccessMessages) {
  EXPECT_EQ(installer::success_message("update", "Grain", "2.0"), "Grain updated to 2.0.");
  EXPECT_EQ(installer::success_message("downgrade", "Grain", "1.0"), "Grain downgraded to 1.0.");
  EXPECT_EQ(installer::success_message("reinstall", "Grain", "2.0"), "Grain 2.0 reinstalled.");
  EXPECT_EQ(installer::success_message("install", "Grain", "2.0"), "Grain 2.0 installed.");
}

}  // namespace
