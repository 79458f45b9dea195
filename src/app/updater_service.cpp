#include "app/updater_service.hpp"

namespace app {

UpdaterService* UpdaterService::of(const shell::AppHandle& app) {
  return dynamic_cast<UpdaterService*>(app.service(kName));
}

base::Result<shell::ServiceStart> UpdaterService::start(shell::ServiceContext& context) {
  app_ = context.handle().weak();
  return shell::ServiceStart::proceed;
}

base::Status UpdaterService::restart_into(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto app = app_.lock();
  if (!app) return base::fail("The application is not running");
  return app->restart(program, args);
}

}  // namespace app
