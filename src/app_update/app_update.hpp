// The application's own update: the bodies of the page commands
// "app_update_status" and "install_app_update".
//
// Both run a fresh check of the update feed on every call and keep nothing
// between calls. They block while they work: call them from a worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/feed_url.hpp"
#include "app_update/updater.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace app_update {

// What the self-update needs of the running application.
struct Host {
  // The update feed; blank for a build without one.
  std::string feed_url = std::string(UPDATE_FEED_URL);
  // The self-updater's settings (the configuration's updater key, the
  // running version, the bundle type and the AppImage file).
  UpdaterSettings updater;
  // Ends this instance and starts `program` as the new one (the shell's
  // restart, which first releases the single-instance name). Returns only
  // when the program could not be started.
  std::function<base::Status(const std::filesystem::path& program)> restart;
};

// The answer of "app_update_status": {"status":"notConfigured"},
// {"status":"upToDate"}, {"status":"available","version":...,"notes":...|null}
// or {"status":"unavailable","message":...}.
struct AppUpdateStatus {
  enum class Kind { NotConfigured, UpToDate, Available, Unavailable };
  Kind kind = Kind::NotConfigured;
  std::string version;               // Available
  std::optional<std::string> notes;  // Available
  std::string message;               // Unavailable

  friend bool operator==(const AppUpdateStatus&, const AppUpdateStatus&) = default;
};
void json_write(json::Writer& w, const AppUpdateStatus& status);

// The answer of "install_app_update" when nothing was installed:
// {"installed":false,"message":...}.
struct AppUpdateInstallResult {
  bool installed = false;
  std::string message;

  friend bool operator==(const AppUpdateInstallResult&, const AppUpdateInstallResult&) = default;
};
constexpr auto json_record(std::type_identity<AppUpdateInstallResult>) {
  return json::record<AppUpdateInstallResult>("AppUpdateInstallResult",
                                              json::field("installed", &AppUpdateInstallResult::installed),
                                              json::field("message", &AppUpdateInstallResult::message));
}

inline constexpr std::string_view kNoFeed = "No update feed is configured.";
inline constexpr std::string_view kAlreadyCurrent = "This version is already current.";
inline constexpr std::string_view kInstallRunning = "An update is already being installed.";

// The outcome of one check.
struct CheckResult {
  enum class Kind { NotConfigured, None, Offer, Error };
  Kind kind = Kind::None;
  std::optional<UpdateOffer> offer;  // Offer
  std::string error;                 // Error: a sentence for the user
};

// Checks the feed: an offer of a newer release for this platform, none, or
// an error text. Never fails otherwise.
CheckResult fetch_update(const Host& host);
// NotConfigured when the feed address is blank (no request is made), else
// the result of fetch_update.
CheckResult fetch_offer(const Host& host);
// The body of "app_update_status"; never fails.
AppUpdateStatus status(const Host& host);

// The body of "install_app_update". Checks the feed again, downloads the
// offered package, verifies its signature, puts it in place of the running
// AppImage and restarts into it. Returns the reason when nothing was
// installed. After a successful install it asks `host.restart` for the new
// program and returns nothing: the call must then stay unanswered while the
// application ends. Should the restart itself fail, the result says that the
// update is installed and takes effect at the next start.
// A second call while one is running is answered kInstallRunning. The end
// of the program does not wait for the check and the download, which change
// nothing, but for the install and the restart (base::ExitGuard).
std::optional<AppUpdateInstallResult> install(const Host& host);

}  // namespace app_update
