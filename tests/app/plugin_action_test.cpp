// "apply_plugin_action" through the real command bridge, with a catalog on
// 127.0.0.1 and the fake authorisation agent first on PATH: progress events
// before the answer, the outcome in the activity log when the answer
// arrives, and open administrator prompts that hold back no other command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "catalog_world.hpp"
#include "command_surface.hpp"
#include "json/json.hpp"

namespace {

using ::testing::ElementsAre;
using test::rejected;
using test::resolved;

// Runs one plugin action in the page while listening to "plugin-progress"
// the way the page does, then asks for the activity log right after the
// answer. Returns {answer: {ok, value}, events: [{payload, afterAnswer}], log}.
constexpr const char* kActionScript = R"(
  const api = window.__VLR_INTERNALS__;
  const events = [];
  let answered = false;
  const handler = api.transformCallback((e) => events.push({payload: e.payload, afterAnswer: answered}));
  await api.invoke('plugin:event|listen', {event: 'plugin-progress', target: {kind: 'Any'}, handler});
  let answer;
  try {
    answer = {ok: true, value: await api.invoke('apply_plugin_action', ARGS)};
  } catch (e) {
    answer = {ok: false, value: e};
  }
  answered = true;
  const log = await api.invoke('activity_log', {});
  return JSON.stringify({answer, events, log});
)";

// Fixture for the plugin action tests: CommandSurface supplies the page and command bridge, and a
// CatalogWorld publishes Grain and Film. Each test calls start() itself, after any agent setting
// it needs, and then drives the page through run_action or call.
class PluginActionCommand : public test::CommandSurface {
 protected:
  void SetUp() override {
    // The base setup must run before world_ is emplaced, so that the world's environment is set
    // after the base's.
    CommandSurface::SetUp();
    world_.emplace();  // its data directory, TMPDIR and PATH win
    // Grain's current release is published as a TarGz package; Film keeps its Plugin defaults.
    grain_.current.type = models::PackageType::TarGz;
    world_->publish({grain_, film_});
  }

  // The condensed result of one run of kActionScript.
  struct Run {
    json::Value answer;               // {ok, value}
    std::vector<std::string> phases;  // in order, repeated "downloading" folded
    // Both flags start true and are cleared by the first event that breaks them, so a run with no
    // events leaves both true.
    bool every_event_before_answer = true;
    bool events_name_the_plugin = true;
    json::Value log;
  };

  // Puts args_js in place of the script's ARGS placeholder (first occurrence, four characters),
  // runs the script in the page and parses the JSON it returns. If the answer is not JSON, it
  // records a test failure and returns a default Run: no phases and both flags true.
  Run run_action(const std::string& args_js, const std::string& plugin_id) {
    std::string script = kActionScript;
    script.replace(script.find("ARGS"), 4, args_js);
    auto parsed = json::parse(js(script));
    Run run;
    if (!parsed) {
      ADD_FAILURE() << "page answer is not JSON";
      return run;
    }
    // The script's result always has the answer, events and log keys, so these lookups are
    // dereferenced without checks.
    run.answer = *parsed->find("answer");
    run.log = *parsed->find("log");
    for (const json::Value& event : *parsed->find("events")->as_array()) {
      const json::Value& payload = *event.find("payload");
      const std::string phase = *payload.find("phase")->as_string();
      // Only consecutive repeats are folded. For example, downloading, downloading, verifying
      // becomes downloading, verifying, but a phase that comes back later is listed again.
      if (run.phases.empty() || run.phases.back() != phase) run.phases.push_back(phase);
      if (*event.find("afterAnswer")->as_bool()) run.every_event_before_answer = false;
      if (*payload.find("pluginId")->as_string() != plugin_id) run.events_name_the_plugin = false;
    }
    return run;
  }

  // Serialises the answer's value whether the call resolved or was rejected.
  static std::string answer_json(const Run& run) { return json::to_string(*run.answer.find("value")); }
  static bool answer_ok(const Run& run) { return *run.answer.find("ok")->as_bool(); }
  // A rejected action's value is a string that holds a JSON error record; this parses that string
  // and returns an empty Value when it is not JSON.
  static json::Value record_of(const Run& run) {
    auto record = json::parse(*run.answer.find("value")->as_string());
    if (!record) return {};
    return std::move(*record);
  }
  // Returns "null" for a JSON null and "<missing>" both for an absent key and for a value that is
  // neither a string nor null. A numeric version, for example, reads as "<missing>".
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : (m && m->is_null() ? "null" : "<missing>");
  }

  // Held in an optional so it can be built in SetUp, after the base fixture's setup, rather than
  // with the fixture.
  std::optional<test::CatalogWorld> world_;
  test::Plugin grain_;
  test::Plugin film_{.id = "com.vellmoor.film", .name = "Film", .bundle_name = "Film.ofx.bundle",
                     .identifier = "com.vellmoor.film"};
};

TEST_F(PluginActionCommand, InstallAndRemoveReportProgressBeforeTheAnswerAndLogTheOutcome) {
  start();
  Run install = run_action("{pluginId: 'com.vellmoor.grain', action: 'install', version: null}", grain_.id);
  ASSERT_TRUE(answer_ok(install)) << answer_json(install);
  EXPECT_EQ(answer_json(install),
            R"({"pluginId":"com.vellmoor.grain","action":"install","version":"1.2.0","message":"Grain 1.2.0 installed."})");
  EXPECT_THAT(install.phases,
              ElementsAre("preparing", "downloading", "verifying", "extracting", "waitingForAdmin", "installing"));
  EXPECT_TRUE(install.every_event_before_answer);
  EXPECT_TRUE(install.events_name_the_plugin);
  // The activity log read right after the answer holds the outcome.
  ASSERT_EQ(install.log.as_array()->size(), 1u);
  const json::Value& entry = install.log.as_array()->front();
  EXPECT_EQ(text(entry, "pluginId"), "com.vellmoor.grain");
  EXPECT_EQ(text(entry, "action"), "install");
  EXPECT_EQ(text(entry, "outcome"), "succeeded");
  EXPECT_EQ(text(entry, "version"), "1.2.0");
  EXPECT_EQ(text(entry, "summary"), "Grain 1.2.0 installed.");
  EXPECT_TRUE(std::filesystem::is_directory(world_->bundle_path(grain_)));
  // The install went through exactly one call of the authorisation agent.
  EXPECT_EQ(world_->agent().calls().size(), 1u);

  // The version argument is ignored by removal.
  Run removal = run_action("{pluginId: 'com.vellmoor.grain', action: 'uninstall', version: '9.9.9'}", grain_.id);
  // The reported version is the installed 1.2.0, not the 9.9.9 that was passed.
  EXPECT_EQ(answer_json(removal),
            R"({"pluginId":"com.vellmoor.grain","action":"uninstall","version":"1.2.0","message":"Grain removed."})");
  EXPECT_THAT(removal.phases, ElementsAre("preparing", "waitingForAdmin", "removing"));
  EXPECT_TRUE(removal.every_event_before_answer);
  ASSERT_EQ(removal.log.as_array()->size(), 2u);
  // The log lists the newest entry first, so the removal comes before the earlier install.
  EXPECT_EQ(text(removal.log.as_array()->front(), "action"), "uninstall");
  EXPECT_FALSE(std::filesystem::exists(world_->bundle_path(grain_)));
}

TEST_F(PluginActionCommand, FailuresAreErrorRecordsAndLoggedAsFailed) {
  start();
  // In cancel mode the agent refuses the prompt, so the install fails at the administrator step.
  world_->agent().set("MODE", "cancel");
  // The version key is left out here, and an install without it is accepted.
  Run cancelled = run_action("{pluginId: 'com.vellmoor.grain', action: 'install'}", grain_.id);
  ASSERT_FALSE(answer_ok(cancelled));
  const json::Value record = record_of(cancelled);
  EXPECT_EQ(text(record, "code"), "elevation_cancelled");
  EXPECT_EQ(text(record, "summary"), "The administrator prompt was cancelled. Nothing was changed.");
  // Progress stops at the prompt; no installing phase follows it.
  EXPECT_EQ(cancelled.phases.back(), "waitingForAdmin");
  EXPECT_TRUE(cancelled.every_event_before_answer);
  ASSERT_EQ(cancelled.log.as_array()->size(), 1u);
  EXPECT_EQ(text(cancelled.log.as_array()->front(), "outcome"), "failed");
  EXPECT_EQ(text(cancelled.log.as_array()->front(), "summary"), text(record, "summary"));
  EXPECT_FALSE(std::filesystem::exists(world_->bundle_path(grain_)));

  // An action word is matched exactly; the word as sent is logged.
  Run unknown = run_action("{pluginId: 'com.vellmoor.grain', action: 'Install'}", grain_.id);
  ASSERT_FALSE(answer_ok(unknown));
  EXPECT_EQ(*unknown.answer.find("value")->as_string(),
            R"({"code":"unknown","summary":"Something went wrong.","details":"Unknown action `Install`"})");
  // No phase was reported: the unknown action is refused before preparing begins, yet it still
  // gets a log entry.
  EXPECT_TRUE(unknown.phases.empty());
  ASSERT_EQ(unknown.log.as_array()->size(), 2u);
  EXPECT_EQ(text(unknown.log.as_array()->front(), "action"), "Install");
  EXPECT_EQ(text(unknown.log.as_array()->front(), "outcome"), "failed");
}

// Each call is rejected by argument checking: a missing required key, a null action, or a version
// of the wrong type. Leaving version out is allowed, as the earlier tests show.
TEST_F(PluginActionCommand, RefusedArgumentsAreNeitherRunNorLogged) {
  start();
  EXPECT_EQ(call("apply_plugin_action", "{action: 'install'}"),
            rejected("invalid args `pluginId` for command `apply_plugin_action`: command apply_plugin_action missing "
                     "required key pluginId"));
  EXPECT_EQ(call("apply_plugin_action", "{pluginId: 'com.vellmoor.grain'}"),
            rejected("invalid args `action` for command `apply_plugin_action`: command apply_plugin_action missing "
                     "required key action"));
  EXPECT_EQ(call("apply_plugin_action", "{pluginId: 'com.vellmoor.grain', action: null}"),
            rejected("invalid args `action` for command `apply_plugin_action`: invalid type: null, expected a string"));
  EXPECT_EQ(call("apply_plugin_action", "{pluginId: 'com.vellmoor.grain', action: 'install', version: 120}"),
            rejected("invalid args `version` for command `apply_plugin_action`: invalid type: integer `120`, "
                     "expected a string"));
  // An empty log and no agent calls show that none of the refused calls reached the action.
  EXPECT_EQ(call("activity_log"), resolved("[]"));
  EXPECT_TRUE(world_->agent().calls().empty());
}

TEST_F(PluginActionCommand, OpenAdministratorPromptsHoldBackNoOtherCommand) {
  // Every prompt stays open until the test lets it go.
  const std::filesystem::path release = world_->root() / "release-prompts";
  // The agent's BEFORE hook polls every 0.05 s until the release file exists, which holds each
  // prompt open.
  world_->agent().set("BEFORE", "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done");
  start();
  js(R"(
    window.__results = [];
    for (const id of ['com.vellmoor.grain', 'com.vellmoor.film']) {
      window.__VLR_INTERNALS__.invoke('apply_plugin_action', {pluginId: id, action: 'install'})
        .then(r => window.__results.push(r.message), e => window.__results.push('failed: ' + e));
    }
    return 'sent';
  )");
  // Two agent calls mean both installs are waiting at their prompts; the wait gives up after 60
  // seconds.
  ASSERT_TRUE(test::spin_until([&] { return world_->agent().calls().size() == 2; }, std::chrono::seconds(60)));

  // Both prompts are open: everything else is still answered.
  EXPECT_EQ(call("preferences"), resolved(R"({"theme":"system","developerMode":true,"developerModeLocked":false})"));
  EXPECT_EQ(call("activity_log"), resolved("[]"));
  EXPECT_EQ(call("set_theme", "{theme: 'light'}"), resolved("null"));
  const test::Settled versions = call("plugin_versions", "{pluginId: 'com.vellmoor.film'}");
  EXPECT_TRUE(versions.ok) << versions.text;
  // No install has answered yet, so the commands above were served while both prompts were still
  // open.
  EXPECT_EQ(js("return String(window.__results.length)"), "0");

  // Creating the release file ends every waiting loop at once.
  ASSERT_TRUE(test::write_file(release, ""));
  ASSERT_TRUE(test::spin_until([&] { return js("return String(window.__results.length)") == "2"; },
                               std::chrono::seconds(60)));
  // The results are sorted because the two installs may finish in either order.
  EXPECT_EQ(js("return JSON.stringify(window.__results.sort())"), R"(["Film 1.2.0 installed.","Grain 1.2.0 installed."])");
}

}  // namespace
