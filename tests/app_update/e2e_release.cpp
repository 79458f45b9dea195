// A stand-in for a released application: it starts with the single-instance
// service under the identifier VLR_E2E_ID and writes into VLR_RELEASE_MARKER
// "release 0.6.0 primary" when it became the running instance, or
// "release 0.6.0 handed over" when another instance still held the name.
#include <cstdlib>
#include <fstream>

#include "shell/services.hpp"
#include "shell/shell.hpp"

int main() {
  const char* id = std::getenv("VLR_E2E_ID");
  const char* marker = std::getenv("VLR_RELEASE_MARKER");
  if (!id || !marker) return 2;
  shell::ShellConfig config;
  config.identifier = id;
  config.name = "release";
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service([](const shell::AppHandle&, auto, auto, auto) {}))
                   .build(config);
  if (!built) return 101;
  std::ofstream(marker) << (*built ? "release 0.6.0 primary" : "release 0.6.0 handed over");
  return 0;
}
