// The compiled-in application context: the configuration record the shell
// starts from, the package information, the bundle-type marker, the default
// window icon, the page's access grants and the embedded page files.
//
// Everything here is constant data of the build. `build_context` assembles it
// once, on the start-up thread; nothing changes it afterwards, so any thread
// may read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_update/semver.hpp"
#include "base/error.hpp"
#include "config/build_info.hpp"
#include "shell/access.hpp"
#include "shell/page_files.hpp"

namespace config {

// ---- Configuration record ---------------------------------------------------

// One window. Every key keeps the shell's default unless the configuration
// sets it; unset optional keys leave the choice to the shell or the desktop.
// Sizes are logical pixels.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a page path of the application itself
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // applied only when both are set
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  std::optional<std::string> theme;             // unset: follow the desktop
  std::optional<std::string> background_color;  // unset: a plain window
  std::optional<std::string> parent;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;                       // the web view keeps its data
  std::optional<std::string> data_directory;    // unset: the shell's per-application folder
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  std::optional<bool> prevent_overflow;

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // none: pages are served without a policy
  std::optional<std::string> dev_csp;  // none
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers: none
  std::vector<std::string> capabilities;  // none inside the configuration
  std::vector<std::string> asset_scope;   // local-file paths opened to the page: none
};

struct AppSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool with_global_script = false;  // the page carries the script interface itself
};

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildSettings {
  std::string frontend_dist;  // relative to the configuration folder
  Url dev_url;                // development builds only
};

struct PackagingSettings {
  std::vector<std::string> icons;  // relative to the configuration folder
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // empty: the feed address comes with each check
  std::string pubkey;                  // Base64 of a minisign public-key file
};

struct PluginSettings {
  UpdaterSettings updater;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  PackagingSettings packaging;
  PluginSettings plugins;

  // The window with that label, or null.
  const WindowSettings* window(std::string_view label) const;
};

// ---- Package information ----------------------------------------------------

struct PackageInfo {
  std::string name;
  app_update::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---- Bundle type ------------------------------------------------------------

enum class BundleType { deb, rpm, appimage, msi, nsis };

// The marker is this prefix followed by a three-letter format code, which
// the packaging step writes into the finished program (tools/set_bundle_type).
inline constexpr std::string_view kBundleMarkerPrefix = "VLR_BUNDLE_TYPE_MARKER::";
inline constexpr std::size_t kBundleMarkerLength = kBundleMarkerPrefix.size() + 3;

// The bundle type a marker names; none for a marker of another length, prefix
// or code.
std::optional<BundleType> decode_bundle_type(std::string_view marker);
// "deb", "rpm", "appimage", "msi", "nsis"; "unknown" for none.
std::string_view bundle_type_name(std::optional<BundleType> type);
// The marker as this program file carries it.
std::string bundle_type_marker();
std::optional<BundleType> current_bundle_type();

// ---- Window icon ------------------------------------------------------------

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // straight alpha, rows from top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 32 x 32, 4,096 bytes of pixels, borrowed from constant data.
extern const WindowIcon DEFAULT_WINDOW_ICON;

// ---- The context ------------------------------------------------------------

struct ApplicationContext {
  Configuration config;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;  // absent
  std::optional<WindowIcon> default_window_icon;      // DEFAULT_WINDOW_ICON
  std::shared_ptr<const shell::AccessAuthority> access;
  std::shared_ptr<const shell::Assets> assets;         // the page files
  std::optional<std::vector<std::string>> extra_global_scripts;  // absent
};

// The configuration record of this build.
base::Result<Configuration> configuration();
// The package information of this build.
base::Result<PackageInfo> package_info();

// Assembles the context around the page files the run routine made from the
// constant table. Fails only when a compiled-in constant does not parse,
// which is a fault of the build.
base::Result<ApplicationContext> build_context(shell::PageFileProvider page_files);

// The embedded page files of this build (the page build output, compressed
// into the program by tools/embed_page_files). Lives in the library
// `vellmoor_page_files`, which the program links.
shell::PageFileProvider embedded_page_files();

}  // namespace config
