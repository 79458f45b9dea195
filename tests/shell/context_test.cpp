/*
 * Checks the application context built from the embedded configuration: identity, package data
 * split from the version string, updater key, security and build settings, the single main window,
 * the window icon, the page files, the packaging icons on disk and the bundle-type marker.
 * context_with wraps config::build_context and reports a build error as a test failure, so the
 * tests can read fields directly. The bundle-type tests decode marker strings in memory. They also
 * run an external tool that rewrites the marker inside a copy of the probe program, then run that
 * copy through popen to see the type it prints.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_update/minisign.hpp"
#include "base/base64.hpp"
#include "config/app_config.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

config::ApplicationContext context_with(shell::PageFileProvider files) {
  // The error's text goes into the failure message so the output shows why the context could not
  // be built; the value is then moved out to the caller.
  auto built = config::build_context(std::move(files));
  if (!built) ADD_FAILURE() << built.error().to_string();
  return std::move(*built);
}

TEST(ApplicationContext, HoldsIdentityPackageAndUpdaterSettings) {
  // An empty provider with no page files and two empty lists, so what is checked here comes from
  // configuration alone.
  auto context = context_with(shell::PageFileProvider({}, {}, {}));
  const auto& c = context.config;
  EXPECT_EQ(c.product_name, "Vellmoor Plugins");
  EXPECT_EQ(c.version, "0.5.0");
  EXPECT_EQ(c.identifier, "com.vellmoor.pluginmanager");

  const auto& p = context.package_info;
  // Package data reuses the product name and splits "0.5.0" into major 0, minor 5 and patch 0 with
  // empty pre-release and build parts; to_string must rebuild the same text.
  EXPECT_EQ(p.name, c.product_name);
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 5u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.version.to_string(), "0.5.0");
  EXPECT_EQ(p.authors, "Vellmoor");
  EXPECT_EQ(p.description, "Manages OFX plugins for DaVinci Resolve");
  EXPECT_EQ(p.package_name, "vellmoor-plugins");

  // No update endpoints are configured, but the key must still equal the compiled constant.
  EXPECT_TRUE(c.plugins.updater.endpoints.empty());
  EXPECT_EQ(c.plugins.updater.pubkey, config::UPDATE_PUBKEY);

  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  EXPECT_TRUE(c.app.security.headers.empty());
  EXPECT_TRUE(c.app.security.capabilities.empty());
  EXPECT_TRUE(c.app.security.asset_scope.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.with_global_script);

  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");

  // The icon and extra global scripts stay unset while access control is present; the two counts
  // pin the size of the permission set, so adding or removing a grant or manifest shows up here.
  EXPECT_FALSE(context.app_icon);
  EXPECT_FALSE(context.extra_global_scripts);
  ASSERT_TRUE(context.access);
  EXPECT_EQ(context.access->grants().allowed.size(), 94u);
  EXPECT_EQ(context.access->manifests().size(), 12u);
}

TEST(ApplicationContext, TheUpdateKeyIsAMinisignPublicKeyFile) {
  const auto c = config::configuration();
  ASSERT_TRUE(c);
  const std::string& pubkey = c->plugins.updater.pubkey;
  // The key is 152 Base64 characters that decode to minisign key-file text, which starts with its
  // comment line and must then parse as a public key.
  EXPECT_EQ(pubkey.size(), 152u);
  auto text = base::base64_decode(pubkey);
  ASSERT_TRUE(text) << "not Base64";
  EXPECT_TRUE(text->starts_with("untrusted comment: ")) << *text;
  auto key = app_update::minisign::decode_public_key(*text);
  EXPECT_TRUE(key) << key.error().to_string();
}

TEST(ApplicationContext, HasOneWindowMainDifferingFromDefaultsOnlyInTitleAndSizes) {
  const auto c = config::configuration();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->app.windows.size(), 1u);
  const config::WindowSettings* main = c->window("main");
  ASSERT_TRUE(main);
  // window() answers nullptr for a label that no window has.
  EXPECT_EQ(c->window("other"), nullptr);

  EXPECT_EQ(main->label, "main");
  EXPECT_TRUE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Vellmoor Plugins");
  EXPECT_EQ(main->width, 900);
  EXPECT_EQ(main->height, 700);
  EXPECT_EQ(main->min_width, 640);
  EXPECT_EQ(main->min_height, 520);
  EXPECT_FALSE(main->max_width || main->max_height || main->x || main->y);
  EXPECT_TRUE(main->visible && main->focus && main->decorations && main->resizable);
  EXPECT_FALSE(main->maximized || main->fullscreen || main->center);
  EXPECT_FALSE(main->theme);
  EXPECT_FALSE(main->incognito);
  EXPECT_FALSE(main->data_directory);

  // Only the five fields that differ are set on a default-built WindowSettings, so the equality
  // proves that every other field keeps its default.
  config::WindowSettings expected;  // the shell's defaults
  expected.title = "Vellmoor Plugins";
  expected.width = 900;
  expected.height = 700;
  expected.min_width = 640;
  expected.min_height = 520;
  EXPECT_EQ(*main, expected);
}

TEST(ApplicationContext, BorrowsTheWindowIconAndThePageFiles) {
  static const std::uint8_t stream[] = {0x3b};  // a Brotli stream of no bytes
  // Table paths carry a leading slash, and lookup must be given the same form.
  static const shell::PageFile files[] = {{"/index.html", stream}};
  auto context = context_with(shell::PageFileProvider(files, {}, {}));

  ASSERT_TRUE(context.default_window_icon);
  const config::WindowIcon& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Equal data pointers show that the context refers to the compiled-in icon's pixels rather than
  // to a separate buffer.
  EXPECT_EQ(icon.rgba.data(), config::DEFAULT_WINDOW_ICON.rgba.data());
  // A 32 by 32 RGBA icon takes 4096 bytes, and pixel n has its alpha at byte n*4+3; for the last
  // corner, 1023 gives byte 4095. All four corners must be transparent.
  for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
    EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << "corner pixel " << corner;
  int opaque = 0;
  // Counts fully opaque pixels, so an icon that is blank or entirely transparent fails.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque += icon.rgba[i] == 255;
  EXPECT_GT(opaque, 400);

  ASSERT_TRUE(context.assets);
  ASSERT_EQ(context.assets->all_files().size(), 1u);
  // The table entry points at this test's own array, which shows the provider borrows the stored
  // bytes; lookup decodes them to empty content.
  EXPECT_EQ(context.assets->all_files()[0].stored.data(), stream);
  auto index = context.assets->lookup("/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->empty());
}

TEST(ApplicationContext, PackagingIconsExist) {
  const auto c = config::configuration();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  for (const std::string& icon : c->packaging.icons) {
    // Each listed icon is read from the configuration directory and must begin with its format's
    // signature: the PNG header by default, the "icns" tag for .icns files, or the four-byte .ico
    // header.
    const std::string bytes = test::read_file(fs::path(VLR_CONFIG_DIR) / icon);
    ASSERT_GT(bytes.size(), 8u) << icon;
    std::string magic = "\x89PNG\r\n\x1A\n";
    if (icon.ends_with(".icns")) magic = "icns";
    if (icon.ends_with(".ico")) magic = std::string("\0\0\1\0", 4);
    EXPECT_EQ(bytes.substr(0, magic.size()), magic) << icon;
  }
}

TEST(BundleType, DecodesTheFiveCodesAndNothingElse) {
  const std::string prefix(config::kBundleMarkerPrefix);
  struct Case {
    std::string marker;
    const char* name;
  };
  // Only the five exact uppercase codes map to names. Lowercase, a code that is too short or too
  // long, a prefix with a wrong first character and an empty marker all decode to unknown.
  const Case cases[] = {
      {prefix + "DEB", "deb"},
      {prefix + "RPM", "rpm"},
      {prefix + "APP", "appimage"},
      {prefix + "MSI", "msi"},
      {prefix + "NSS", "nsis"},
      {prefix + "XYZ", "unknown"},
      {prefix + "app", "unknown"},
      {prefix + "AP", "unknown"},
      {prefix + "APPX", "unknown"},
      {"X" + prefix.substr(1) + "APP", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::bundle_type_name(config::decode_bundle_type(c.marker)), c.name) << c.marker;
  // The prefix is 24 characters, and this test program carries the APP code, so it reports
  // appimage.
  EXPECT_EQ(prefix.size(), 24u);
  EXPECT_EQ(config::bundle_type_marker(), prefix + "APP");
  EXPECT_EQ(config::current_bundle_type(), config::BundleType::appimage);
}

// Runs a program and returns what it wrote on standard output, or nothing
// when it failed.
std::optional<std::string> run(const std::string& command) {
  // popen runs the command through the shell. Output is gathered in 256-byte reads until fread
  // returns 0.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Any nonzero pclose status, including a nonzero exit, yields nullopt, so one comparison checks
  // both success and output.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(BundleType, PackagingWritesTheCodeIntoTheProgramFile) {
  test::TempDir dir;
  // The tests work on a copy in a temporary directory so the built probe stays unchanged; the copy
  // starts as appimage.
  const fs::path probe = dir / "probe";
  fs::copy_file(VLR_BUNDLE_PROBE, probe);
  EXPECT_EQ(run(probe.string()), "appimage\n");

  // Each code is written and then read back by running the copy; APP comes last, which restores
  // the starting state for the refusal checks below.
  for (const auto& [code, name] : {std::pair{"DEB", "deb\n"}, {"NSS", "nsis\n"}, {"APP", "appimage\n"}}) {
    ASSERT_TRUE(run(std::string(VLR_SET_BUNDLE_TYPE) + " " + probe.string() + " " + code)) << code;
    EXPECT_EQ(run(probe.string()), name) << code;
  }

  // Unknown codes and files without exactly one marker are refused untouched.
  EXPECT_FALSE(run(std::string(VLR_SET_BUNDLE_TYPE) + " " + probe.string() + " XYZ 2>/dev/null"));
  EXPECT_EQ(run(probe.string()), "appimage\n");
  ASSERT_TRUE(test::write_file(dir / "plain", "no marker here"));
  EXPECT_FALSE(run(std::string(VLR_SET_BUNDLE_TYPE) + " " + (dir / "plain").string() + " DEB 2>/dev/null"));
  // A file that holds two markers must be refused, and reading it back shows its bytes were left
  // untouched.
  const std::string twice = std::string(config::kBundleMarkerPrefix) + "APP " +
                            std::string(config::kBundleMarkerPrefix) + "RPM";
  ASSERT_TRUE(test::write_file(dir / "twice", twice));
  EXPECT_FALSE(run(std::string(VLR_SET_BUNDLE_TYPE) + " " + (dir / "twice").string() + " DEB 2>/dev/null"));
  EXPECT_EQ(test::read_file(dir / "twice"), twice);
}

}  // namespace
