/*
 * Builds this build's application context from compiled-in constants. `configuration` gives the
 * record with one main window and parses the development-server address with `parse_url`.
 * `package_info` parses `APP_VERSION` as a semantic version. `build_context` joins these with the
 * access grants and the page files, which it shares as constant objects. `decode_bundle_type` and
 * `bundle_type_name` map between the packaging marker, the enum and its name.
 */
#include "config/app_config.hpp"

#include <charconv>

namespace config {
namespace {

constexpr std::string_view kProductName = "Vellmoor Plugins";
constexpr std::string_view kIdentifier = "com.vellmoor.pluginmanager";
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// "<scheme>://<host>[:<port>]<path>", as far as the development-server
// address needs it.
base::Result<Url> parse_url(std::string_view text) {
  // Every malformed case gives the same message, which quotes the whole input.
  const auto fail = [&] { return base::fail("\"" + std::string(text) + "\" is not a valid address"); };
  Url url;
  const std::size_t scheme_end = text.find("://");
  // A missing "://" or an empty scheme fails, so "localhost:1420" is rejected.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return fail();
  url.scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t path_start = rest.find('/');
  // The authority runs up to the first '/', or to the end when there is none; with no path the
  // path becomes "/".
  std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits and within 1..65535, so "host:", "host:1420x" and "host:70000"
    // all fail.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail();
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  } else if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  }
  if (authority.empty()) return fail();
  url.host = std::string(authority);
  return url;
}

WindowSettings main_window() {
  WindowSettings window;  // the shell's defaults, then what differs from them
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  // Only keys that differ from the WindowSettings defaults matter here; the minimum sizes stop the
  // window shrinking below 640 x 520.
  window.width = 900;
  window.height = 700;
  window.min_width = 640;
  window.min_height = 520;
  return window;
}

}  // namespace

// A linear search that returns the first window with the label. The pointer is into `app.windows`,
// so it stays valid only while that vector is neither changed nor destroyed.
const WindowSettings* Configuration::window(std::string_view label) const {
  for (const WindowSettings& w : app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

base::Result<Configuration> configuration() {
  Configuration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(APP_VERSION);
  config.identifier = std::string(kIdentifier);
  config.app.windows = {main_window()};
  config.build.frontend_dist = "../dist";
  config.build.dev_url = TRY_CTX(parse_url(kDevServerUrl), "Failed to read the development-server address");
  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  config.plugins.updater.endpoints = {};
  config.plugins.updater.pubkey = std::string(UPDATE_PUBKEY);
  return config;
}

base::Result<PackageInfo> package_info() {
  auto version = app_update::SemVer::parse(APP_VERSION);
  if (!version)
    return base::fail("Failed to read the application version: \"" + std::string(APP_VERSION) +
                      "\" is not a semantic version");
  return PackageInfo{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "Vellmoor",
      .description = "Manages OFX plugins for DaVinci Resolve",
      .package_name = "vellmoor-plugins",
  };
}

std::optional<BundleType> decode_bundle_type(std::string_view marker) {
  // Only a marker of exactly the prefix plus three characters is read:
  // "VLR_BUNDLE_TYPE_MARKER::APP" gives appimage, and a known prefix with an unknown code gives
  // none.
  if (marker.size() != kBundleMarkerLength || !marker.starts_with(kBundleMarkerPrefix)) return std::nullopt;
  const std::string_view code = marker.substr(kBundleMarkerPrefix.size());
  if (code == "DEB") return BundleType::deb;
  if (code == "RPM") return BundleType::rpm;
  if (code == "APP") return BundleType::appimage;
  if (code == "MSI") return BundleType::msi;
  if (code == "NSS") return BundleType::nsis;
  return std::nullopt;
}

std::string_view bundle_type_name(std::optional<BundleType> type) {
  if (!type) return "unknown";
  switch (*type) {
    case BundleType::deb: return "deb";
    case BundleType::rpm: return "rpm";
    case BundleType::appimage: return "appimage";
    case BundleType::msi: return "msi";
    case BundleType::nsis: return "nsis";
  }
  // Reached only by an enum value outside the five listed, which then reads as "unknown".
  return "unknown";
}

base::Result<ApplicationContext> build_context(shell::PageFileProvider page_files) {
  // The page files move behind the asset interface first.
  auto assets = std::make_shared<const shell::PageFileProvider>(std::move(page_files));
  Configuration config = TRY_CTX(configuration(), "Failed to build the application configuration");
  PackageInfo package = TRY_CTX(package_info(), "Failed to build the package information");
  // The error from building the access grants passes on without added context.
  shell::AccessAuthority access = TRY(shell::AccessAuthority::build());

  ApplicationContext context;
  context.config = std::move(config);
  context.package_info = std::move(package);
  context.app_icon = std::nullopt;
  context.default_window_icon = DEFAULT_WINDOW_ICON;
  context.access = std::make_shared<const shell::AccessAuthority>(std::move(access));
  context.assets = std::move(assets);
  context.extra_global_scripts = std::nullopt;
  return context;
}

}  // namespace config
