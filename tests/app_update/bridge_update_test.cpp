// The two self-update commands through the real command bridge in a web view:
// the page asks for the status, then installs a signed release from a
// loopback feed; the shell restarts into the new AppImage, which must become
// the running instance.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app_update/app_update.hpp"
#include "app_update/tools.hpp"
#include "base/base64.hpp"
#include "shell/services.hpp"
#include "shell/shell.hpp"
#include "shell/shell_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";
constexpr const char* kId = "com.vellmoor.updatetest";

// The self-update part of the command table, as the application wires it:
// each call runs on a worker thread; an install that hands over to the
// restart keeps its reply unanswered.
shell::CommandHandler update_commands(std::function<app_update::Host(const shell::AppHandle&)> make_host) {
  return [make_host](const shell::AppHandle& app, shell::Invocation call, shell::Reply reply) {
    if (call.command == "app_update_status") {
      std::thread([host = make_host(app), reply] { reply.resolve(json::to_string(app_update::status(host))); })
          .detach();
    } else if (call.command == "install_app_update") {
      std::thread([host = make_host(app), reply] {
        if (auto result = app_update::install(host)) return reply.resolve(json::to_string(*result));
        // Restarting: the call stays unanswered while the application ends.
        // The parked replies are never destroyed: releasing them during
        // static destruction would reach into a web engine already gone.
        static auto* mutex = new std::mutex;
        static auto* kept = new std::vector<shell::Reply>;
        std::lock_guard lock(*mutex);
        kept->push_back(reply);
      }).detach();
    } else {
      reply.reject(shell::command_not_found(call.command));
    }
  };
}

TEST(UpdateThroughTheBridge, PageInstallsARelease) {
  test::TempDir dir;
  test::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    env.unset(name);
  fs::create_directories(dir / "cache");
  const fs::path marker = dir / "marker";
  env.set("XDG_DATA_HOME", (dir / "data").string())
      .set("XDG_CACHE_HOME", (dir / "cache").string())
      .set("VLR_E2E_ID", kId)
      .set("VLR_RELEASE_MARKER", marker.string());

  // The running AppImage, and the release that will replace it.
  const fs::path appimage = dir / "Applications" / "Vellmoor_Plugins.AppImage";
  test::write_file(appimage, test::fake_elf("release 0.5.0"));
  fs::permissions(appimage, fs::perms(0755), fs::perm_options::replace);
  env.set("APPIMAGE", appimage.string());
  const std::string release = test::read_file(VLR_E2E_RELEASE);
  ASSERT_FALSE(release.empty());
  test::MinisignKey key = test::make_minisign_key(dir.path(), "release");
  const fs::path to_sign = dir / "release.AppImage";
  test::write_file(to_sign, release);
  const std::string signature = base::base64_encode(test::minisign_sign(key, to_sign));

  test::TestCa ca = test::make_test_ca(dir.path());
  test::LoopbackServer server(ca.server);
  server.http().Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "0.6.0", "notes": "Faster", "platforms": {"linux-x86_64-appimage": {"url": ")" +
                        server.url("/download/release") + R"(", "signature": ")" + signature + R"("}}})",
                    "application/json");
  });
  server.http().Get("/download/release", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/octet-stream");
  });
  server.start();

  auto make_host = [&](const shell::AppHandle& app) {
    app_update::Host host;
    host.feed_url = server.url("/updates/latest.json");
    host.updater.pubkey = key.public_base64();
    host.updater.current_version = app.config().version;
    host.updater.bundle_type = app.config().bundle_type.value_or("unknown");
    host.updater.appimage = app_update::running_appimage();
    host.updater.extra_roots_pem = ca.ca_pem;
    host.restart = [app](const fs::path& program) { return app.restart(program, {}); };
    return host;
  };

  shell::ShellConfig config = test::test_config({{"/index.html", kPage}});
  config.identifier = kId;
  config.version = "0.5.0";
  config.bundle_type = "appimage";
  config.web_data_directory = dir / "web";
  auto built = shell::Builder()
                   .service(shell::make_single_instance_service([](const shell::AppHandle&, auto, auto, auto) {}))
                   .command_handler(update_commands(make_host))
                   .build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(*built);
  auto& app = **built;
  WebKitWebView* view = app.web_view("main");
  ASSERT_TRUE(test::wait_loaded(view));

  auto status = test::run_js(view, "return JSON.stringify(await window.__VLR_INTERNALS__.invoke('app_update_status', {}));");
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(*status, R"({"status":"available","version":"0.6.0","notes":"Faster"})");

  // The install is never answered: the application restarts instead.
  auto started = test::run_js(view,
                              "window.__VLR_INTERNALS__.invoke('install_app_update', {})"
                              ".then(r => { document.title = 'answered ' + JSON.stringify(r); },"
                              "      e => { document.title = 'rejected ' + e; });"
                              "return 'sent';");
  ASSERT_EQ(started.value_or(""), "sent");
  ASSERT_TRUE(test::spin_until([&] { return !test::read_file(marker).empty(); }, std::chrono::seconds(60)))
      << test::run_js(view, "return document.title;").value_or("");
  EXPECT_EQ(test::read_file(marker), "release 0.6.0 primary");
  EXPECT_EQ(test::read_file(appimage), release);
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0755));
  EXPECT_EQ(test::run_js(view, "return document.title;").value_or(""), "t");
  // The restart ended this instance's loop.
  EXPECT_EQ(app.run(), 0);
}

}  // namespace
