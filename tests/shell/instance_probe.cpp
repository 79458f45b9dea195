// A minimal program with the single-instance service, for the tests: it
// starts a shell without windows and reports how the start went.
//   exit 0    handed over to a running instance
//   exit 3    started as an instance of its own
//   exit 101  the start failed ("error while running probe: ..." on stderr)
// With VLR_PROBE_MARK set it also writes "first" into that file when it
// started as an instance of its own.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/services.hpp"
#include "shell/shell.hpp"

int main() {
  shell::ShellConfig config;
  config.identifier = std::getenv("VLR_PROBE_ID") ? std::getenv("VLR_PROBE_ID") : "com.vellmoor.probe";
  config.name = "probe";
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service([](const shell::AppHandle&, auto, auto, auto) {}))
                   .build(config);
  if (!built) {
    std::fprintf(stderr, "error while running probe: %s\n", built.error().to_string().c_str());
    return 101;
  }
  if (!*built) return 0;
  if (const char* mark = std::getenv("VLR_PROBE_MARK")) std::ofstream(mark) << "first";
  return 3;
}
