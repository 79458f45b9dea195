/*
 * Builds on the updater service's stored settings and a weak application handle that start records
 * first. host() packs the settings, version, bundle type and running AppImage into an
 * app_update::Host, and restart_into restarts directly. Both fail with a message once the handle
 * no longer leads to a running application.
 */
#include "app/updater_service.hpp"

#include "app_update/appimage.hpp"

namespace app {

std::shared_ptr<UpdaterService> UpdaterService::of(const shell::AppHandle& app) {
  return std::dynamic_pointer_cast<UpdaterService>(app.service(kName));
}

base::Result<shell::ServiceStart> UpdaterService::start(shell::ServiceContext& context) {
  app_ = context.handle().weak();
  // An update of the AppImage that was cut off left its temporary file
  // beside it; only what is nobody's write in progress goes.
  if (bundle_type_ == "appimage") {
    if (const auto appimage = app_update::running_appimage()) app_update::remove_update_leftovers(*appimage);
  }
  return shell::ServiceStart::proceed;
}

app_update::Host UpdaterService::host() const {
  app_update::Host host;
  host.updater.pubkey = settings_.pubkey;
  host.updater.current_version = current_version_;
  host.updater.bundle_type = bundle_type_;
  host.updater.appimage = app_update::running_appimage();
  // The lambda copies the weak handle, so a Host kept past the application's end reports failure
  // instead of restarting; the new program gets no arguments.
  host.restart = [app = app_](const std::filesystem::path& program) -> base::Status {
    auto running = app.lock();
    if (!running) return base::fail("The application is not running");
    return running->restart(program, {});
  };
  return host;
}

base::Status UpdaterService::restart_into(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto app = app_.lock();
  if (!app) return base::fail("The application is not running");
  return app->restart(program, args);
}

}  // namespace app
