// vellmoor-plugins-test: the application as the end-to-end suite and the
// start-up benchmark run it. It is the real program in every respect but one:
// the self-update takes its feed address, update key and an extra trusted
// certificate from the environment instead of the compiled-in feed, so that
// tests talk to a loopback feed signed with a throw-away key.
//
//   VLR_TEST_UPDATE_FEED     feed address; unset or empty: no update feed
//                            (never the maker's feed)
//   VLR_TEST_UPDATE_PUBKEY   Base64 of the minisign public-key file
//   VLR_TEST_UPDATE_CA_FILE  PEM certificates trusted besides the system's
//
// This program is built only with the tests. The shipped program has no such
// switches: they would let anyone point it at their own feed and key.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app.hpp"
#include "app/command_handler.hpp"

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

app_update::Host test_update_host(const shell::AppHandle& app) {
  app_update::Host host = app::default_update_host(app);
  host.feed_url = env_text("VLR_TEST_UPDATE_FEED");
  if (std::string key = env_text("VLR_TEST_UPDATE_PUBKEY"); !key.empty()) host.updater.pubkey = key;
  if (std::string file = env_text("VLR_TEST_UPDATE_CA_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    host.updater.extra_roots_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return host;
}

}  // namespace

int main() {
  app::CommandEnv commands;
  commands.update_host = test_update_host;
  return app::run(std::move(commands));
}
