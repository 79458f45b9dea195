// The self-updater: checks feeds for a newer release, downloads and verifies
// its package, and puts it in place of the running AppImage.
//
// Requests verify servers against the operating system's trust store and
// carry the updater's own user agent. Feeds must be served over HTTPS, and
// a feed's redirects are followed only to HTTPS addresses; package
// addresses may also use plain HTTP, since every package is checked against
// the update signature before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace app_update {

inline constexpr std::string_view UPDATER_USER_AGENT = "vellmoor-updater/1.0.0";

// The most bytes an update feed may have. A feed takes a few KiB, and it is
// read into a generic JSON document before its fields are taken, which for
// text of many small items costs some twenty times the text's size: 1 MiB
// keeps that small while leaving ample room for long release notes.
inline constexpr std::uint64_t MAX_FEED_BYTES = std::uint64_t{1} << 20;
// The most bytes an update package may have by default. The package is held
// in memory until its signature is checked and it is installed; a release
// AppImage carrying GTK and WebKitGTK takes about 100-150 MiB, so 512 MiB is
// far above any release while bounding what a broken or hostile server
// (packages may come over plain HTTP) can make the program hold.
inline constexpr std::uint64_t MAX_UPDATE_PACKAGE_BYTES = std::uint64_t{512} << 20;

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNotAnAppImage =
    "This copy of Vellmoor Plugins was not started from an AppImage, so it cannot replace itself.";
inline constexpr std::string_view kUnsupportedBundle =
    "This build of Vellmoor Plugins cannot install updates by itself.";

struct UpdaterSettings {
  // Base64 of the minisign public-key file that signs every update.
  std::string pubkey;
  // The running application's version, which a release must exceed.
  std::string current_version;
  // The build kind from the bundle-type marker ("appimage", "deb", ...), or
  // "unknown".
  std::string bundle_type = "unknown";
  // The AppImage file the application was started from, when it was.
  std::optional<std::filesystem::path> appimage;
  // PEM certificates trusted besides the system store (tests use a test CA).
  std::string extra_roots_pem;
  // The most bytes of an update package (tests use a small limit).
  std::uint64_t max_package_bytes = MAX_UPDATE_PACKAGE_BYTES;
};

// The AppImage file named by the APPIMAGE environment variable, which the
// AppImage runtime sets; nothing when it is unset or empty.
std::optional<std::filesystem::path> running_appimage();

struct UpdateOffer {
  std::string version;               // canonical semantic version
  std::optional<std::string> notes;  // release notes
  std::string url;                   // package address
  std::string signature;             // Base64 of the minisign signature file
};

class Updater {
 public:
  // An updater for `endpoints` (feed addresses, tried in order). Refuses an
  // address whose scheme is not "https" (kInsecureEndpoint).
  static base::Result<Updater> build(UpdaterSettings settings, std::vector<std::string> endpoints);

  // Asks the feeds for a release newer than the running version that has a
  // package for this platform; nothing when there is none. Errors are the
  // HTTP client's, the JSON reader's or the updater's own texts.
  base::Result<std::optional<UpdateOffer>> check() const;

  // Fetches the offer's package into memory and verifies its signature
  // before handing it over. A signature that cannot be read or names
  // another key is refused before anything is downloaded; a package past
  // `max_package_bytes` is refused as soon as it passes it. `on_chunk` gets
  // each chunk's length and the announced total; `on_finish` runs when the
  // transfer has ended.
  base::Result<std::string> download(
      const UpdateOffer& offer,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_finish) const;

  // Puts a verified package in place of the running application.
  base::Status install(std::string_view package) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, std::vector<std::string> endpoints)
      : settings_(std::move(settings)), endpoints_(std::move(endpoints)) {}
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
};

}  // namespace app_update
