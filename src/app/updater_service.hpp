// The self-updater service: the third service start-up registers. It holds
// the updater settings of the configuration (the update-signature public key),
// the running version and the bundle type, and restarts the application into
// an installed update. As it starts, it removes what updates of the AppImage
// that were cut off left beside it (app_update::remove_update_leftovers).
//
// The page commands reach it through the application handle:
//   app_update::Host host = app::UpdaterService::of(handle)->host();
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app_update/app_update.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"

namespace app {

class UpdaterService final : public shell::Service {
 public:
  static constexpr std::string_view kName = "updater";

  UpdaterService(config::UpdaterSettings settings, std::string current_version, std::string bundle_type)
      : settings_(std::move(settings)),
        current_version_(std::move(current_version)),
        bundle_type_(std::move(bundle_type)) {}

  // The registered service of the application, or null; it stays whole as
  // long as it is held.
  static std::shared_ptr<UpdaterService> of(const shell::AppHandle& app);

  std::string_view name() const override { return kName; }
  base::Result<shell::ServiceStart> start(shell::ServiceContext& context) override;

  const config::UpdaterSettings& settings() const { return settings_; }

  // What the self-update needs of the running application: the feed, the
  // updater settings (key, version, bundle type, the AppImage file started
  // from) and the restart. Any thread.
  app_update::Host host() const;

  // Ends this instance and starts `program` (the installed update) in its
  // place; the single-instance name is given up first. Fails, and this
  // instance goes on, when the program cannot be started.
  base::Status restart_into(const std::filesystem::path& program, const std::vector<std::string>& args = {});

 private:
  config::UpdaterSettings settings_;
  std::string current_version_;
  std::string bundle_type_;
  shell::AppHandle::Weak app_;
};

}  // namespace app
