/*
 * Runs the update status and install commands on top of Updater. Each call builds an updater from
 * the host's feed address, checks for an offer and turns the outcome into its answer. status goes
 * through fetch_offer, which answers NotConfigured for a blank feed and turns failures into error
 * text. install also downloads, installs and restarts, and a process-wide flag keeps a second
 * install out meanwhile.
 */
#include "app_update/app_update.hpp"

#include <atomic>

#include "app_update/url.hpp"
#include "base/exit_guard.hpp"
#include "base/text.hpp"

namespace app_update {
namespace {

CheckResult error_result(const base::Error& error) {
  CheckResult result;
  result.kind = CheckResult::Kind::Error;
  result.error = error.to_string();
  return result;
}

base::Result<Updater> build_updater(const Host& host) {
  // The feed list holds the one compiled-in address.
  TRY(url_scheme(host.feed_url));
  return Updater::build(host.updater, {host.feed_url});
}

// Set while an install runs; exchange in install tests and sets it in one step, so two concurrent
// calls cannot both go on.
std::atomic<bool> g_installing{false};

}  // namespace

void json_write(json::Writer& w, const AppUpdateStatus& status) {
  w.begin_object();
  w.key("status");
  switch (status.kind) {
    case AppUpdateStatus::Kind::NotConfigured:
      w.string("notConfigured");
      break;
    case AppUpdateStatus::Kind::UpToDate:
      w.string("upToDate");
      break;
    case AppUpdateStatus::Kind::Available:
      w.string("available");
      w.key("version");
      w.string(status.version);
      w.key("notes");
      json::write(w, status.notes);
      break;
    case AppUpdateStatus::Kind::Unavailable:
      w.string("unavailable");
      w.key("message");
      w.string(status.message);
      break;
  }
  w.end_object();
}

CheckResult fetch_update(const Host& host) {
  auto updater = build_updater(host);
  if (!updater) return error_result(updater.error());
  auto offer = updater->check();
  if (!offer) return error_result(offer.error());
  CheckResult result;
  // An empty offer means the feed has nothing newer, answered as None.
  result.kind = *offer ? CheckResult::Kind::Offer : CheckResult::Kind::None;
  result.offer = std::move(*offer);
  return result;
}

CheckResult fetch_offer(const Host& host) {
  if (base::is_blank(host.feed_url)) return CheckResult{CheckResult::Kind::NotConfigured, std::nullopt, {}};
  return fetch_update(host);
}

AppUpdateStatus status(const Host& host) {
  CheckResult check = fetch_offer(host);
  AppUpdateStatus out;
  switch (check.kind) {
    case CheckResult::Kind::NotConfigured:
      out.kind = AppUpdateStatus::Kind::NotConfigured;
      break;
    case CheckResult::Kind::None:
      out.kind = AppUpdateStatus::Kind::UpToDate;
      break;
    case CheckResult::Kind::Offer:
      out.kind = AppUpdateStatus::Kind::Available;
      out.version = check.offer->version;
      out.notes = check.offer->notes;
      break;
    case CheckResult::Kind::Error:
      out.kind = AppUpdateStatus::Kind::Unavailable;
      out.message = std::move(check.error);
      break;
  }
  return out;
}

std::optional<AppUpdateInstallResult> install(const Host& host) {
  auto refuse = [](std::string message) { return AppUpdateInstallResult{false, std::move(message)}; };
  if (g_installing.exchange(true)) return refuse(std::string(kInstallRunning));
  // Released when the call ends without an install; after an install it
  // stays taken until the application has restarted.
  struct Release {
    // Set only after a successful restart; every early return leaves it false, so the destructor
    // clears the flag.
    bool keep = false;
    ~Release() {
      if (!keep) g_installing = false;
    }
  } release;

  if (base::is_blank(host.feed_url)) return refuse(std::string(kNoFeed));
  auto updater = build_updater(host);
  if (!updater) return refuse(updater.error().to_string());
  auto offer = updater->check();
  if (!offer) return refuse(offer.error().to_string());
  if (!*offer) return refuse(std::string(kAlreadyCurrent));

  // Both callbacks passed here do nothing.
  auto package = updater->download(**offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) return refuse(package.error().to_string());
  // Until here nothing outside the process changed: the end of the program
  // abandons the call. From here on it waits for the new version to be in
  // place and started.
  const base::ExitGuard guard;
  if (auto installed = updater->install(*package); !installed) return refuse(installed.error().to_string());
  package->clear();
  package->shrink_to_fit();

  // The new program is the AppImage file this instance started from, now replaced in place.
  auto restarted = host.restart ? host.restart(*host.updater.appimage)
                                : base::fail("the application cannot restart itself");
  // On success the flag stays set and no answer is returned, so the call stays unanswered while
  // the application ends.
  if (restarted) {
    release.keep = true;
    return std::nullopt;
  }
  // installed is true: the file was replaced even though the restart failed, so the user is told
  // to reopen by hand.
  return AppUpdateInstallResult{
      true, "Version " + (*offer)->version +
                " is installed, but the application could not restart: " + restarted.error().to_string() +
                ". Close and reopen Vellmoor Plugins to use it."};
}

}  // namespace app_update
