// Points XDG_DATA_HOME at a temporary folder: runs in its own test executable.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/homeless.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using settings::Channel;
using settings::Settings;
using settings::Theme;

// Each test gets its own temporary folder as XDG_DATA_HOME, set in the constructor body once both
// members exist. tmp_ is declared before env_, so it is built first and destroyed last: env_ is
// done with the variable before the folder goes away.
class SettingsStore : public ::testing::Test {
 protected:
  SettingsStore() { env_.set("XDG_DATA_HOME", tmp_.path().string()); }
  fs::path dir() const { return tmp_ / "Vellmoor Plugins"; }
  fs::path file() const { return dir() / "settings.json"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

// Without a settings file, load succeeds with the default-constructed value and creates nothing;
// not even the store's folder exists afterwards.
TEST_F(SettingsStore, LoadGivesTheDefaultsWithoutAFile) {
  auto s = settings::load();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(s->catalog_url, std::nullopt);
  EXPECT_EQ(s->channel, Channel::Stable);
  EXPECT_EQ(s->theme, Theme::System);
  EXPECT_FALSE(s->developer_mode);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsStore, LoadMatrix) {
  struct Case {
    const char* content;
    Settings expected;
  };
  const Settings defaults;
  // Values are kept as written, so the URL keeps its spaces. The channel also takes a map with one
  // key whose value is null, and unknown keys are ignored. Wrong case, null, an unknown value or
  // type, a duplicate key, trailing or truncated text, a non-object or empty content all give the
  // defaults rather than an error, dropping even the valid developerMode true beside them.
  const Case cases[] = {
      {R"({"theme": "dark"})", {std::nullopt, Channel::Stable, Theme::Dark, false}},
      {R"({})", defaults},
      {R"({"catalogUrl": "  http://x  ", "channel": "beta", "theme": "light", "developerMode": true})",
       {"  http://x  ", Channel::Beta, Theme::Light, true}},
      {R"({"catalogUrl": null, "channel": {"beta": null}, "other": [1, {"a": 2}]})",
       {std::nullopt, Channel::Beta, Theme::System, false}},
      // Anything unparsable makes the whole file count as absent.
      {R"({"theme": "Dark", "developerMode": true})", defaults},
      {R"({"theme": null, "developerMode": true})", defaults},
      {R"({"theme": "auto", "developerMode": true})", defaults},
      {R"({"channel": 1, "developerMode": true})", defaults},
      {R"({"developerMode": "true"})", defaults},
      {R"({"developerMode": null})", defaults},
      {R"({"theme": "dark", "theme": "dark"})", defaults},
      {R"({"theme": "dark"} x)", defaults},
      {R"({"theme": "dark")", defaults},
      {R"([])", defaults},
      {"", defaults},
  };
  // Every case overwrites the same file, and load must never rewrite it, not even to repair it.
  for (const auto& c : cases) {
    ASSERT_TRUE(test::write_file(file(), c.content));
    auto s = settings::load();
    ASSERT_TRUE(s) << c.content << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.expected) << c.content;
    EXPECT_EQ(test::read_file(file()), c.content) << "the file stays unchanged";
  }
}

// Unlike malformed JSON, which counts as absent, a read that fails yields an error: a folder
// standing at the file's path, or content that is not valid UTF-8.
TEST_F(SettingsStore, UnreadableFilesAreErrors) {
  fs::create_directories(file());
  auto s = settings::load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Failed to read settings from " + file().string() + ": Is a directory");

  fs::remove(file());
  ASSERT_TRUE(test::write_file(file(), "{\"catalogUrl\": \"\xff\"}"));
  s = settings::load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "Failed to read settings from " + file().string() + ": stream did not contain valid UTF-8");
}

// A regular file in place of the store's folder is treated like a missing file, giving the
// defaults instead of an error.
TEST_F(SettingsStore, ALoadThroughAFileGivesTheDefaults) {
  ASSERT_TRUE(test::write_file(dir(), "not a folder"));
  auto s = settings::load();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, Settings{});
}

// Save writes two-space indented JSON with all four keys in a fixed order, null for an absent URL
// and no final newline.
TEST_F(SettingsStore, SaveWritesThePrettyFormWithEveryKey) {
  ASSERT_TRUE(settings::save(Settings{}));
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"system\",\n"
            "  \"developerMode\": false\n}");
  ASSERT_TRUE(settings::save(Settings{"file:///c/index.json", Channel::Beta, Theme::Dark, true}));
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"catalogUrl\": \"file:///c/index.json\",\n  \"channel\": \"beta\",\n  \"theme\": \"dark\",\n"
            "  \"developerMode\": true\n}");
  EXPECT_EQ(settings::load().value(), (Settings{"file:///c/index.json", Channel::Beta, Theme::Dark, true}));
  // Afterwards the folder holds only the settings file and the lock file, which stays in place;
  // any temporary file used while writing is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings.json.lock", "settings.json"}));  // no temporary file
}

// update loads, applies the change and saves the whole value. A key the settings do not model is
// lost, while the file's known values, here the light theme, are kept.
TEST_F(SettingsStore, AnExtraKeyIsDroppedByTheNextSave) {
  ASSERT_TRUE(test::write_file(file(), R"({"theme": "light", "legacy": true})"));
  ASSERT_TRUE(settings::update([](Settings& s) { s.developer_mode = true; }));
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"light\",\n"
            "  \"developerMode\": true\n}");
}

TEST_F(SettingsStore, SaveFailures) {
  // XDG_DATA_HOME is pointed below a regular file, so creating the store's folder fails. After the
  // inner block, the expected paths lie below the fixture's folder again.
  ASSERT_TRUE(test::write_file(tmp_ / "file", "x"));
  {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (tmp_ / "file").string());
    auto r = settings::save(Settings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to create " + (tmp_ / "file/Vellmoor Plugins").string() + ": Not a directory");
  }
  fs::create_directories(file());
  auto r = settings::save(Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to write settings to " + file().string() + ": Is a directory");
  // Only message() is compared, and it names the read step: update stops at its load when
  // settings.json is a folder, before any write.
  auto u = settings::update([](Settings&) {});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "Failed to read settings from " + file().string());
}

TEST_F(SettingsStore, WithoutADataDirectoryLoadAndSaveFail) {
  // The three calls run in a child process from run_without_home, which exits 0 only if load, save
  // and update all fail with the same text. The test is skipped where that child cannot be set up.
  if (!test::can_run_without_home()) GTEST_SKIP() << "needs root to take a user id without a database entry";
  EXPECT_EQ(test::run_without_home([] {
              const std::string expected = "Could not determine the local data directory";
              auto loaded = settings::load();
              auto saved = settings::save(Settings{});
              auto updated = settings::update([](Settings&) {});
              bool ok = !loaded && loaded.error().to_string() == expected && !saved &&
                        saved.error().to_string() == expected && !updated && updated.error().to_string() == expected;
              return ok ? 0 : 1;
            }),
            0);
}

// The change may return a failure status. update hands it back as it is and saves nothing, so the
// theme set inside the callback never reaches the file.
TEST_F(SettingsStore, UpdateStopsWhenTheChangeFails) {
  ASSERT_TRUE(settings::save(Settings{}));
  auto r = settings::update([](Settings& s) -> base::Status {
    s.theme = Theme::Dark;
    return base::fail("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "refused");
  EXPECT_EQ(settings::load()->theme, Theme::System);
}

// Eight threads each append their own letter 25 times. A lost update, where two threads read the
// same value before either saved, would leave fewer than 200 letters or fewer than 25 of some
// letter.
TEST_F(SettingsStore, ConcurrentUpdatesLoseNothing) {
  constexpr int threads = 8, rounds = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < rounds; ++i)
        ASSERT_TRUE(settings::update([t](Settings& s) { s.catalog_url = s.catalog_url.value_or("") + char('a' + t); }));
    });
  for (auto& t : pool) t.join();
  std::string url = settings::load()->catalog_url.value_or("");
  EXPECT_EQ(url.size(), static_cast<std::size_t>(threads * rounds));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(std::count(url.begin(), url.end(), char('a' + t)), rounds);
}

TEST_F(SettingsStore, UpdatesFromTwoProcessesLoseNothing) {
  constexpr int each = 150;
  // Two processes, marked a and b, append 150 letters each. A process exits 1 on its first failed
  // update, and both exit codes must be 0.
  auto codes = test::run_in_processes(2, [](int process) {
    const char mark = static_cast<char>('a' + process);
    for (int i = 0; i < each; ++i)
      if (!settings::update([mark](Settings& s) { s.catalog_url = s.catalog_url.value_or("") + mark; })) return 1;
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  std::string url = settings::load()->catalog_url.value_or("");
  EXPECT_EQ(std::count(url.begin(), url.end(), 'a'), each);
  EXPECT_EQ(std::count(url.begin(), url.end(), 'b'), each);
}

// The argument readers take a string, or a map with a single key whose value is null. They match
// it exactly against the variant names, with no case folding or trimming.
TEST(SettingsArgs, ThemeAndChannelReaders) {
  using json::Value;
  EXPECT_EQ(settings::theme_from_arg(Value("light")).value(), Theme::Light);
  EXPECT_EQ(settings::theme_from_arg(Value(Value::Object{{"light", nullptr}})).value(), Theme::Light);
  EXPECT_EQ(settings::channel_from_arg(Value("beta")).value(), Channel::Beta);
  struct Case {
    bool theme;
    Value value;
    const char* message;
  };
  // A map is checked for exactly one key before its value is looked at, and a non-null value is
  // rejected as not a unit. A map's key is checked as a variant name, just like a string.
  const Case cases[] = {
      {true, Value("Dark"), "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {true, Value("Light"), "unknown variant `Light`, expected one of `system`, `light`, `dark`"},
      {true, Value(" dark"), "unknown variant ` dark`, expected one of `system`, `light`, `dark`"},
      {false, Value("Beta"), "unknown variant `Beta`, expected `stable` or `beta`"},
      {false, Value("nightly"), "unknown variant `nightly`, expected `stable` or `beta`"},
      {true, Value(1), "invalid type: integer `1`, expected string or map"},
      {false, Value(true), "invalid type: boolean `true`, expected string or map"},
      {true, Value(nullptr), "invalid type: null, expected string or map"},
      {true, Value(Value::Array{}), "invalid type: sequence, expected string or map"},
      {true, Value(Value::Object{}), "invalid value: map, expected map with a single key"},
      {true, Value(Value::Object{{"dark", nullptr}, {"light", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {true, Value(Value::Object{{"dark", "x"}}), "invalid type: string \"x\", expected unit"},
      {false, Value(Value::Object{{"Beta", nullptr}}), "unknown variant `Beta`, expected `stable` or `beta`"},
  };
  for (const auto& c : cases) {
    std::string message = c.theme ? settings::theme_from_arg(c.value).error().to_string()
                                   : settings::channel_from_arg(c.value).error().to_string();
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
