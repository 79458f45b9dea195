// The page commands through the real command bridge: the texts the page
// receives for refused arguments, unknown names, results and error records.
#include <gtest/gtest.h>

#include "command_surface.hpp"
#include "app_update/tools.hpp"
#include "base/base64.hpp"
#include "json/json.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace {

using test::rejected;
using test::resolved;

// The error record in a rejection: {code, summary} and whether the details
// contain `details_part`.
void expect_record(const test::Settled& settled, const std::string& code, const std::string& summary,
                   const std::string& details_part = "") {
  // ASSERT_* here only returns from this helper, but it still marks the test failed.
  ASSERT_FALSE(settled.ok) << settled.text;
  auto record = json::parse(settled.text);
  ASSERT_TRUE(record.has_value()) << "not an error record: " << settled.text;
  ASSERT_TRUE(record->find("code") && record->find("summary") && record->find("details")) << settled.text;
  EXPECT_EQ(*record->find("code")->as_string(), code) << settled.text;
  EXPECT_EQ(*record->find("summary")->as_string(), summary) << settled.text;
  // With the default empty `details_part`, find returns 0, so any details text passes.
  EXPECT_NE(record->find("details")->as_string()->find(details_part), std::string::npos) << settled.text;
  // An error record must not carry a catalogUrl field.
  EXPECT_EQ(record->find("catalogUrl"), nullptr) << settled.text;
}

// Builds the text the handler sends for a refused argument. For example, refusal("set_theme",
// "theme", "r") gives "invalid args `theme` for command `set_theme`: r".
std::string refusal(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// The reason given when a required key is absent, wrapped in the same prefix.
std::string missing(const std::string& command, const std::string& key) {
  return refusal(command, key, "command " + command + " missing required key " + key);
}

using CommandArgsTest = test::CommandSurface;

// Key names and enumeration variants are matched case-sensitively; 'Dark', 'Beta' and 'beta ' with
// its trailing space are all refused. A null for a required key is refused as a wrong type, not as
// a missing key.
TEST_F(CommandArgsTest, RefusedArgumentsAreAnsweredWithPlainTextsAndTouchNothing) {
  start();
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      {"set_theme", "{}", missing("set_theme", "theme")},
      {"set_theme", "{Theme: 'dark'}", missing("set_theme", "theme")},
      {"set_theme", "{theme: 'Dark'}",
       refusal("set_theme", "theme", "unknown variant `Dark`, expected one of `system`, `light`, `dark`")},
      {"set_theme", "{theme: null}", refusal("set_theme", "theme", "invalid type: null, expected string or map")},
      {"set_theme", "{theme: 2}", refusal("set_theme", "theme", "invalid type: integer `2`, expected string or map")},
      {"set_channel", "{}", missing("set_channel", "channel")},
      {"set_channel", "{channel: 'Beta'}",
       refusal("set_channel", "channel", "unknown variant `Beta`, expected `stable` or `beta`")},
      {"set_channel", "{channel: 'beta '}",
       refusal("set_channel", "channel", "unknown variant `beta `, expected `stable` or `beta`")},
      {"set_developer_mode", "{}", missing("set_developer_mode", "enabled")},
      {"set_developer_mode", "{enabled: 'true'}",
       refusal("set_developer_mode", "enabled", "invalid type: string \"true\", expected a boolean")},
      {"set_developer_mode", "{enabled: null}",
       refusal("set_developer_mode", "enabled", "invalid type: null, expected a boolean")},
      {"set_developer_mode", "{enabled: 1}",
       refusal("set_developer_mode", "enabled", "invalid type: integer `1`, expected a boolean")},
      {"set_catalog_url", "{url: 5}", refusal("set_catalog_url", "url", "invalid type: integer `5`, expected a string")},
      {"set_catalog_url", "{url: ['/x']}", refusal("set_catalog_url", "url", "invalid type: sequence, expected a string")},
      {"set_catalog_url", "{url: false}",
       refusal("set_catalog_url", "url", "invalid type: boolean `false`, expected a string")},
  };
  // Every case goes through the same window in turn, so a case that wrongly succeeded could change
  // the answer of a later one.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), rejected(c.expected)) << c.command << " " << c.args;
  }
  // No refused call got as far as the settings.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// Each command that reads page arguments refuses a byte body, naming its own first key.
TEST_F(CommandArgsTest, ARawByteBodyIsRefusedAtTheFirstPageArgument) {
  start();
  auto bytes_refusal = [](const std::string& command, const std::string& key) {
    return refusal(command, key,
                   "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload");
  };
  const std::pair<const char*, const char*> cases[] = {
      {"apply_plugin_action", "pluginId"}, {"plugin_versions", "pluginId"}, {"open_release_notes", "pluginId"},
      {"set_catalog_url", "url"},          {"set_channel", "channel"},      {"set_theme", "theme"},
      {"set_developer_mode", "enabled"},
  };
  // Two bodies are tried: bytes that encode a valid JSON object, and an empty ArrayBuffer. The
  // first is refused even though its content would be accepted as an object.
  for (const char* body : {"new TextEncoder().encode('{\"theme\": \"dark\"}')", "new Uint8Array(0).buffer"}) {
    for (const auto& [command, key] : cases) {
      EXPECT_EQ(call(command, body), rejected(bytes_refusal(command, key))) << command << " " << body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
  // No link was opened, so open_release_notes was refused before it reached the opener.
  EXPECT_TRUE(opener_->opened().empty());
  // Commands without page arguments ignore the body, as they ignore any object.
  const std::string bytes = "new Uint8Array([1, 2, 3])";
  // These are the defaults when no settings file exists; developerModeLocked is false in this
  // setup.
  EXPECT_EQ(call("preferences", bytes), resolved(R"({"theme":"system","developerMode":false,"developerModeLocked":false})"));
  EXPECT_EQ(call("activity_log", bytes), resolved("[]"));
  // With a byte body, the answer equals the answer for the default `{}` arguments, whatever the
  // update status currently is.
  EXPECT_EQ(call("app_update_status", bytes), call("app_update_status"));
  // dashboard_state needs a catalog, so settings are pointed at a local index file with no
  // plugins.
  const std::filesystem::path catalog = dir_ / "catalog" / "index.json";
  ASSERT_TRUE(test::write_file(catalog, R"({"generatedAt": "2026-01-01T00:00:00Z", "plugins": []})"));
  use_catalog(catalog.string());
  const test::Settled dashboard = call("dashboard_state", bytes);
  EXPECT_TRUE(dashboard.ok) << dashboard.text;
  // The whole settled result, ok flag and text, must match a call made with no body.
  EXPECT_EQ(dashboard, call("dashboard_state"));
}

TEST_F(CommandArgsTest, AcceptedFormsOfArguments) {
  start();
  // The one-key object form of an enumeration, extra keys, absent and null
  // optionals.
  EXPECT_EQ(call("set_channel", "{channel: {beta: null}}"), resolved("null"));
  // Unknown keys are ignored. The capitalised Theme is just another unknown key, so theme is set
  // to dark.
  EXPECT_EQ(call("set_theme", "{theme: 'dark', extra: [1, 2], Theme: 'light'}"), resolved("null"));
  EXPECT_EQ(call("set_developer_mode", "{enabled: true, enabled2: 'no'}"), resolved("null"));
  EXPECT_EQ(call("set_catalog_url", "{url: '/srv/index.json'}"), resolved("null"));
  // The record is written with two-space indentation and a fixed field order: catalogUrl, channel,
  // theme, developerMode.
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"catalogUrl\": \"/srv/index.json\",\n  \"channel\": \"beta\",\n  \"theme\": \"dark\",\n"
            "  \"developerMode\": true\n}");
  // A null url clears the address; the address is set again so the next call shows that an absent
  // url clears it too.
  EXPECT_EQ(call("set_catalog_url", "{url: null}"), resolved("null"));
  EXPECT_EQ(call("set_catalog_url", "{url: '/srv/index.json'}"), resolved("null"));
  EXPECT_EQ(call("set_catalog_url", "{}"), resolved("null"));
  EXPECT_NE(test::read_file(settings_file()).find("\"catalogUrl\": null"), std::string::npos);
  // Commands without arguments ignore whatever they are sent.
  for (const char* args : {"{}", "{theme: 'nope'}", "[1, 2]", "'text'", "null", "undefined"}) {
    EXPECT_EQ(call("preferences", args), resolved(R"({"theme":"dark","developerMode":true,"developerModeLocked":false})"))
        << args;
  }
}

TEST_F(CommandArgsTest, NamesAreMatchedExactly) {
  start();
  // Different case, surrounding spaces, a hyphen, an empty name and names outside the handler's
  // set are all answered "Command X not found", with the name as sent.
  for (const char* name : {"Preferences", "preferences ", " preferences", "set-theme", "", "open_url", "dashboard"}) {
    EXPECT_EQ(call(name), rejected("Command " + std::string(name) + " not found")) << name;
  }
}

using SettingsCommands = test::CommandSurface;

TEST_F(SettingsCommands, EachChangeRewritesOneFieldOfTheWholeRecord) {
  start();
  // No file yet: the defaults with the one change.
  EXPECT_EQ(call("set_channel", "{channel: 'beta'}"), resolved("null"));
  // With no file yet, the defaults are written with only the channel changed.
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"catalogUrl\": null,\n  \"channel\": \"beta\",\n  \"theme\": \"system\",\n"
            "  \"developerMode\": false\n}");
  // Stored untrimmed, whatever developer mode is.
  EXPECT_EQ(call("set_catalog_url", "{url: ' http://127.0.0.1:9/index.json '}"), resolved("null"));
  EXPECT_EQ(call("set_developer_mode", "{enabled: true}"), resolved("null"));
  // preferences reports neither the catalog URL nor the channel.
  EXPECT_EQ(call("preferences"), resolved(R"({"theme":"system","developerMode":true,"developerModeLocked":false})"));
  // Developer mode off keeps the address.
  EXPECT_EQ(call("set_developer_mode", "{enabled: false}"), resolved("null"));
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"catalogUrl\": \" http://127.0.0.1:9/index.json \",\n  \"channel\": \"beta\",\n"
            "  \"theme\": \"system\",\n  \"developerMode\": false\n}");
  // Blank texts (any Unicode white space) clear it.
  for (const char* blank : {"''", "'   '", "'\\t\\n'", "'\\u3000\\u00a0'"}) {
    // The address is set again first, so each blank case starts from a stored value. The blank
    // texts are JavaScript escapes, decoded by the page.
    ASSERT_EQ(call("set_catalog_url", "{url: '/x'}"), resolved("null"));
    EXPECT_EQ(call("set_catalog_url", std::string("{url: ") + blank + "}"), resolved("null"));
    EXPECT_NE(test::read_file(settings_file()).find("\"catalogUrl\": null"), std::string::npos) << blank;
  }
  EXPECT_EQ(call("set_channel", "{channel: 'stable'}"), resolved("null"));
  EXPECT_EQ(call("set_theme", "{theme: 'light'}"), resolved("null"));
  // The theme change leaves the other three fields as they were.
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"light\",\n"
            "  \"developerMode\": false\n}");
}

TEST_F(SettingsCommands, AMalformedFileIsReplacedByTheDefaultsWithTheChange) {
  // A settings file with a syntax error reads as the defaults. The first change writes the
  // defaults plus that change, so the broken file's beta channel is lost.
  write_data_file("settings.json", "{\"channel\": \"beta\", oops");
  start();
  EXPECT_EQ(call("preferences"), resolved(R"({"theme":"system","developerMode":false,"developerModeLocked":false})"));
  EXPECT_EQ(call("set_developer_mode", "{enabled: true}"), resolved("null"));
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"system\",\n"
            "  \"developerMode\": true\n}");
}

TEST_F(SettingsCommands, AnUnreadableFileFailsEveryChangeAndLeavesPreferencesAtTheirDefaults) {
  // A folder where the file should be.
  std::filesystem::create_directories(settings_file());
  start();
  const std::pair<const char*, const char*> changes[] = {{"set_catalog_url", "{url: '/x'}"},
                                                         {"set_channel", "{channel: 'beta'}"},
                                                         {"set_theme", "{theme: 'dark'}"},
                                                         {"set_developer_mode", "{enabled: true}"}};
  for (const auto& [command, args] : changes) {
    // Each change fails with an error record whose code is "unknown" and whose details tell of the
    // failed read.
    expect_record(call(command, args), "unknown", "Something went wrong.", "Failed to read settings from ");
  }
  // The failed changes leave the folder in place rather than replacing it.
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
  // Reading preferences does not fail: it answers the defaults.
  EXPECT_EQ(call("preferences"), resolved(R"({"theme":"system","developerMode":false,"developerModeLocked":false})"));
  // The refused theme never reached the window.
  test::spin_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(page_prefers_dark());
}

TEST_F(SettingsCommands, SetThemeChangesThePageColourSchemeOnlyOnceStored) {
  start();
  ASSERT_FALSE(page_prefers_dark());
  EXPECT_EQ(call("set_theme", "{theme: 'dark'}"), resolved("null"));
  // The window's colour scheme follows a stored theme asynchronously, so each check polls.
  EXPECT_TRUE(test::spin_until([&] { return page_prefers_dark(); }));
  EXPECT_EQ(call("set_theme", "{theme: 'system'}"), resolved("null"));
  EXPECT_TRUE(test::spin_until([&] { return !page_prefers_dark(); }));  // no desktop setting here: light
  // The one-key object form works for the theme as well.
  EXPECT_EQ(call("set_theme", "{theme: {dark: null}}"), resolved("null"));
  EXPECT_TRUE(test::spin_until([&] { return page_prefers_dark(); }));
  EXPECT_EQ(call("set_theme", "{theme: 'light'}"), resolved("null"));
  EXPECT_TRUE(test::spin_until([&] { return !page_prefers_dark(); }));

  // The settings cannot be written (a file where the data folder should be):
  // the call fails and the window keeps its theme.
  std::filesystem::remove_all(data_dir());
  ASSERT_TRUE(test::write_file(data_dir(), "not a folder"));
  // The write fails when it tries to create the data folder; the record's details tell of that.
  expect_record(call("set_theme", "{theme: 'dark'}"), "unknown", "Something went wrong.", "Failed to create ");
  // A fixed wait again, so a late theme change would be seen.
  test::spin_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(page_prefers_dark());
}

using ActivityCommand = test::CommandSurface;

TEST_F(ActivityCommand, AnswersTheLogNewestFirst) {
  start();
  // With no log file, the answer is an empty list.
  EXPECT_EQ(call("activity_log"), resolved("[]"));
  // The entries are written oldest first. The answer reverses them and keeps each entry's fields
  // as written, including fractional seconds and an action name the log records as unknown.
  write_data_file("activity-log.json", R"({"entries": [
    {"at": "2026-01-01T10:00:00.5+00:00", "pluginId": "a", "action": "install", "outcome": "succeeded",
     "version": "1.0.0", "summary": "A 1.0.0 installed.", "details": null},
    {"at": "2026-01-02T10:00:00+00:00", "pluginId": "b", "action": "Uninstall", "outcome": "failed",
     "version": null, "summary": "Something went wrong.", "details": "Unknown action `Uninstall`"}]})");
  EXPECT_EQ(call("activity_log"),
            resolved(R"([{"at":"2026-01-02T10:00:00+00:00","pluginId":"b","action":"Uninstall","outcome":"failed",)"
                     R"("version":null,"summary":"Something went wrong.","details":"Unknown action `Uninstall`"},)"
                     R"({"at":"2026-01-01T10:00:00.5+00:00","pluginId":"a","action":"install","outcome":"succeeded",)"
                     R"("version":"1.0.0","summary":"A 1.0.0 installed.","details":null}])"));
  // A log that cannot be parsed reads as empty.
  write_data_file("activity-log.json", "{\"entries\": [");
  EXPECT_EQ(call("activity_log"), resolved("[]"));
}

// The self-update commands against an HTTPS feed on 127.0.0.1.
class UpdateCommands : public test::CommandSurface {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the blank feed it sets is replaced below rather than the other
    // way round.
    CommandSurface::SetUp();
    // The server thread reads status_ and body_ while the test thread changes them through serve,
    // hence the mutex.
    server_.http().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
    update_host_.feed_url = server_.url("/updates/latest.json");
    // Lets the updater accept the loopback server's certificate, which is signed by the test CA.
    update_host_.updater.extra_roots_pem = ca_.ca_pem;
  }
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  // The order matters because members are built in declaration order. ca_ is made in certs_'
  // folder, and server_ uses ca_.server.
  test::TempDir certs_;
  test::TestCa ca_ = test::make_test_ca(certs_.path());
  test::LoopbackServer server_{ca_.server};
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
};

TEST_F(UpdateCommands, StatusAndInstallAnswerWhatTheFeedSays) {
  start();
  // The feed's version equals current_version, so the status is upToDate and install answers not
  // installed, with a message instead of a rejection.
  serve(200, R"({"version": "0.5.0", "platforms": {"linux-x86_64": {"url": "https://127.0.0.1/p", "signature": "c2ln"}}})");
  EXPECT_EQ(call("app_update_status"), resolved(R"({"status":"upToDate"})"));
  EXPECT_EQ(call("install_app_update"), resolved(R"({"installed":false,"message":"This version is already current."})"));

  serve(200, R"({"version": "v0.6.0", "platforms": {"linux-x86_64": {"url": "https://127.0.0.1/p", "signature": "c2ln"}}})");
  // The leading "v" in the feed's version is dropped in the answer. notes is null when the feed
  // has none, and the extra argument is ignored.
  EXPECT_EQ(call("app_update_status", "{anything: 1}"), resolved(R"({"status":"available","version":"0.6.0","notes":null})"));

  // A failed fetch is answered, not rejected: the status is unavailable and install gives the same
  // message.
  serve(404, "");
  const std::string unavailable = "Could not fetch a valid release JSON from the remote";
  EXPECT_EQ(call("app_update_status"), resolved(R"({"status":"unavailable","message":")" + unavailable + R"("})"));
  EXPECT_EQ(call("install_app_update"), resolved(R"({"installed":false,"message":")" + unavailable + R"("})"));
}

TEST_F(UpdateCommands, ABuildWithoutAFeedAsksNothing) {
  // A feed URL of only white space counts as no feed.
  update_host_.feed_url = "  ";
  start();
  EXPECT_EQ(call("app_update_status"), resolved(R"({"status":"notConfigured"})"));
  EXPECT_EQ(call("install_app_update"), resolved(R"({"installed":false,"message":"No update feed is configured."})"));
}

TEST_F(UpdateCommands, CallsRunTogether) {
  // The feed holds its first answer until a second request has arrived: the
  // two calls can only both be answered if they run at the same time.
  std::mutex gate_mutex;
  std::condition_variable gate;
  int arrived = 0;
  // The first request waits up to 60 s for a second one to arrive. The body's version is older
  // than the current one, in the form without platforms, and both calls still answer upToDate.
  server_.http().Get("/held.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate_mutex);
    ++arrived;
    gate.notify_all();
    gate.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 2; });
    res.set_content(R"({"version": "0.4.0", "url": "https://127.0.0.1/p", "signature": "c2ln"})", "application/json");
  });
  update_host_.feed_url = server_.url("/held.json");
  start();
  // Both invokes are started before either is awaited.
  const std::string out = js(R"(
    const calls = [0, 1].map(() => window.__VLR_INTERNALS__.invoke('app_update_status', {}));
    return JSON.stringify(await Promise.all(calls));
  )");
  EXPECT_EQ(out, R"([{"status":"upToDate"},{"status":"upToDate"}])");
  // The lock is needed because the server thread wrote `arrived`.
  std::lock_guard lock(gate_mutex);
  EXPECT_EQ(arrived, 2);
}

TEST_F(UpdateCommands, AnInstalledUpdateLeavesTheCallUnansweredWhileTheApplicationRestarts) {
  namespace fs = std::filesystem;
  const fs::path appimage = certs_ / "Applications" / "Vellmoor_Plugins.AppImage";
  ASSERT_TRUE(test::write_file(appimage, test::fake_elf("release 0.5.0")));
  fs::permissions(appimage, fs::perms(0755), fs::perm_options::replace);
  const std::string release = test::fake_elf("release 0.6.0");
  // The feed carries the base64 form of a signature made with this key over the new release's
  // bytes.
  const test::MinisignKey key = test::make_minisign_key(certs_.path(), "release");
  ASSERT_TRUE(test::write_file(certs_ / "release.AppImage", release));
  const std::string signature = base::base64_encode(test::minisign_sign(key, certs_ / "release.AppImage"));
  server_.http().Get("/download/release", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/octet-stream");
  });
  // The platform key here names the appimage bundle type.
  serve(200, R"({"version": "0.6.0", "platforms": {"linux-x86_64-appimage": {"url": ")" +
                 server_.url("/download/release") + R"(", "signature": ")" + signature + R"("}}})");
  // The updater checks the signature against this public key and replaces this file.
  update_host_.updater.pubkey = key.public_base64();
  update_host_.updater.appimage = appimage;
  std::mutex restart_mutex;
  std::vector<fs::path> restarts;
  // The hook records the program instead of restarting. Returning success means the application is
  // treated as ending. It captures locals by reference, so it must not outlive this test.
  update_host_.restart = [&](const fs::path& program) -> base::Status {
    std::lock_guard lock(restart_mutex);
    restarts.push_back(program);
    return {};  // as if this instance were ending now
  };
  start();
  // The call is not awaited: its outcome is kept in window.__settled so the test can read it
  // later.
  js(R"(
    window.__settled = 'pending';
    window.__VLR_INTERNALS__.invoke('install_app_update', {})
      .then(r => { window.__settled = 'answered ' + JSON.stringify(r); },
            e => { window.__settled = 'rejected ' + e; });
    return 'sent';
  )");
  // Waits up to 60 s for the restart; on a timeout the page's state is printed.
  ASSERT_TRUE(test::spin_until([&] {
    std::lock_guard lock(restart_mutex);
    return !restarts.empty();
  }, std::chrono::seconds(60))) << js("return window.__settled");
  // A single restart was requested, with the replaced AppImage, which now holds the new release.
  EXPECT_EQ(restarts, std::vector<fs::path>{appimage});
  EXPECT_EQ(test::read_file(appimage), release);
  // Neither an answer nor the shell's "not answered" rejection reaches the page.
  test::spin_for(std::chrono::milliseconds(500));
  // The promise is still pending after the wait.
  EXPECT_EQ(js("return window.__settled"), "pending");
}

}  // namespace
