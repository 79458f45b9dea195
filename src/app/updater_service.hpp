// The self-updater service: the third service start-up registers. It holds
// the updater settings of the configuration (the update-signature public key)
// and restarts the application into an installed update.
//
// The page commands reach it through the application handle:
//   auto* updater = app::UpdaterService::of(handle);
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "config/app_config.hpp"
#include "shell/shell.hpp"

namespace app {

class UpdaterService final : public shell::Service {
 public:
  static constexpr std::string_view kName = "updater";

  explicit UpdaterService(config::UpdaterSettings settings) : settings_(std::move(settings)) {}

  // The registered service of the application, or null.
  static UpdaterService* of(const shell::AppHandle& app);

  std::string_view name() const override { return kName; }
  base::Result<shell::ServiceStart> start(shell::ServiceContext& context) override;

  const config::UpdaterSettings& settings() const { return settings_; }

  // Ends this instance and starts `program` (the installed update) in its
  // place; the single-instance name is given up first. Fails, and this
  // instance goes on, when the program cannot be started.
  base::Status restart_into(const std::filesystem::path& program, const std::vector<std::string>& args = {});

 private:
  config::UpdaterSettings settings_;
  shell::AppHandle::Weak app_;
};

}  // namespace app
