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
//   VLR_TEST_PHASE_GATE      a folder: while it holds a file "hold", a plugin
//                            action stops after each progress event until
//                            the folder also holds a file named after the
//                            event's phase ("downloading", ...), so a journey
//                            sees every phase on the page however busy the
//                            machine is
//
// This program is built only with the tests. The shipped program has no such
// switches: they would let anyone point it at their own feed and key.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/command_handler.hpp"
#include "json/json.hpp"
#include "models/records.hpp"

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

// Holds the action at a phase for as long as the gate folder says so.
void wait_at_gate(const std::filesystem::path& gate, const models::InstallProgress& progress) {
  const std::filesystem::path open = gate / std::string(json::enum_name(progress.phase));
  std::error_code error;
  while (std::filesystem::exists(gate / "hold", error) && !std::filesystem::exists(open, error))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main() {
  app::CommandEnv commands;
  commands.update_host = test_update_host;
  if (std::string gate = env_text("VLR_TEST_PHASE_GATE"); !gate.empty())
    commands.after_progress = [gate = std::filesystem::path(gate)](const models::InstallProgress& progress) {
      wait_at_gate(gate, progress);
    };
  return app::run(std::move(commands));
}
