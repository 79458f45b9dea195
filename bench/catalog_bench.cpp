// Dashboard fan-out: loads a catalog of 200 plugins from a loopback server
// that delays every answer by 50 ms, and compares the wall time with the
// ideal (the index's delay plus one manifest's delay, as if every manifest
// were fetched at the same time). After one warm-up load it times `runs`
// loads and exits with status 1 when their median takes more than twice the
// ideal. The time includes writing the catalog cache. With --check (as the
// test suite runs it, on a machine that may be busy) the times are printed
// but not judged: only a failed load fails.
//
//   build/bench/catalog_bench [--check] [plugins] [delay-ms] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "catalog/dashboard.hpp"
#include "check_flag.hpp"
#include "catalog/fetch.hpp"
#include "json/json.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

std::string manifest_json(const std::string& id) {
  models::PluginManifest m;
  m.plugin_id = id;
  m.display_name = "Plugin " + id;
  m.version = "1.0.0";
  m.release_notes = {"First release."};
  models::PlatformPackage p;
  p.platform = "linux";
  p.arch = "x86_64";
  p.download_url = id + ".tar.gz";
  p.sha256 = std::string(64, '0');
  p.package_type = models::PackageType::TarGz;
  p.bundle_name = id + ".ofx.bundle";
  p.bundle_identifier = "com.example." + id;
  p.install_path = "/nonexistent/OFX/Plugins";
  m.platforms = {p};
  return json::to_string_pretty(m);
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = bench::take_check_flag(argc, argv);
  const int plugins = argc > 1 ? std::atoi(argv[1]) : 200;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (plugins <= 0 || delay_ms < 0 || runs <= 0 || argc > 4) {
    std::fprintf(stderr, "usage: %s [--check] [plugins] [delay-ms] [runs]\n", argv[0]);
    return 2;
  }
  // Loopback requests never go through a proxy.
  ::unsetenv("no_proxy");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  models::PluginCatalogIndex index;
  for (int i = 0; i < plugins; ++i) {
    models::CatalogEntry e;
    e.plugin_id = "plugin" + std::to_string(i);
    e.display_name = e.plugin_id;
    e.manifest_url = e.plugin_id + "/manifest.json";
    index.plugins.push_back(e);
  }
  const std::string index_text = json::to_string_pretty(index);

  // Enough server threads that every connection the client opens is served;
  // the server queues a burst of connections instead of dropping them.
  test::LoopbackServer server(plugins + 16);
  const auto delay = std::chrono::milliseconds(delay_ms);
  server.http().Get("/c/index.json", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content(index_text, "application/json");
  });
  server.http().Get(R"(/c/([a-z0-9]+)/manifest.json)", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content(manifest_json(req.matches[1]), "application/json");
  });
  server.start();

  test::TempDir dir;
  const std::string catalog_url = server.url("/c/index.json");
  const double ideal_ms = 2.0 * delay_ms;
  // One load to warm up the server's threads, then the measured ones.
  std::vector<double> times;
  for (int run = 0; run <= runs; ++run) {
    const auto began = std::chrono::steady_clock::now();
    auto client = catalog::build_client();
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
      return 2;
    }
    auto dashboard = catalog::load_dashboard(*client, catalog_url, settings::Channel::Stable, {},
                                             dir / "catalog-cache.json");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!dashboard || dashboard->plugins.size() != static_cast<std::size_t>(plugins)) {
      std::fprintf(stderr, "load failed: %s\n",
                   dashboard ? "plugins missing" : dashboard.error().to_string().c_str());
      return 2;
    }
    if (run == 0) {
      std::printf("warm-up: %.0f ms\n", ms);
      continue;
    }
    std::printf("run %d: %d plugins, %d ms per answer: %.0f ms (ideal %.0f ms, %.2fx)\n", run, plugins, delay_ms, ms,
                ideal_ms, ms / ideal_ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const bool within = median <= 2 * ideal_ms;
  std::printf("median: %.0f ms against the ideal %.0f ms (%.2fx): %s%s\n", median, ideal_ms, median / ideal_ms,
              within ? "within twice the ideal" : "MORE than twice the ideal", check ? " (not judged: --check)" : "");
  return within || check ? 0 : 1;
}
