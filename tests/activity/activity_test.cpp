// Points XDG_DATA_HOME at a temporary folder: runs in its own test executable.
#include "activity/activity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "support/homeless.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using models::ActivityEntry;
using models::ActivityOutcome;
using models::PluginOperationResult;

// Builds a successful "install" result whose summary is "Installed <id> <version>."; tests pass
// the logged plugin id separately to record_plugin_action.
base::Result<PluginOperationResult> success(std::string id, std::string version) {
  return PluginOperationResult{id, "install", version, "Installed " + id + " " + version + "."};
}

// Each test gets a fresh temporary XDG_DATA_HOME, so the log lands at tmp/Vellmoor
// Plugins/activity-log.json. A fixed clock makes every entry's "at" the same known string.
class ActivityLog : public ::testing::Test {
 protected:
  ActivityLog() { env_.set("XDG_DATA_HOME", tmp_.path().string()); }
  fs::path file() const { return tmp_ / "Vellmoor Plugins/activity-log.json"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  base::ScopedClock clock_{[] { return base::SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 15)); }};
};

// The failure's summary is chosen from the error text, here a checksum mismatch. Its details keep
// the context chain but lose the address's query part. The file keeps entries oldest first,
// pretty-printed with two-space indents.
TEST_F(ActivityLog, RecordsSuccessesAndFailuresInThePrettyForm) {
  activity::record_plugin_action("blur", "install", success("blur", "1.2.0"));
  activity::record_plugin_action("blur", "update",
                                 std::unexpected(base::Error("checksum mismatch for https://h/p.zip?token=s3cret")
                                                     .context("The plugin could not be installed")));
  EXPECT_EQ(test::read_file(file()),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"at\": \"2025-01-15T00:00:00+00:00\",\n"
            "      \"pluginId\": \"blur\",\n"
            "      \"action\": \"install\",\n"
            "      \"outcome\": \"succeeded\",\n"
            "      \"version\": \"1.2.0\",\n"
            "      \"summary\": \"Installed blur 1.2.0.\",\n"
            "      \"details\": null\n"
            "    },\n"
            "    {\n"
            "      \"at\": \"2025-01-15T00:00:00+00:00\",\n"
            "      \"pluginId\": \"blur\",\n"
            "      \"action\": \"update\",\n"
            "      \"outcome\": \"failed\",\n"
            "      \"version\": null,\n"
            "      \"summary\": \"The downloaded package did not match its expected checksum, so it was not installed.\",\n"
            "      \"details\": \"The plugin could not be installed: checksum mismatch for https://h/p.zip\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // recent() returns newest first, so index 0 is the update. The compact form keeps the same
  // member order as the file.
  auto entries = activity::recent();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].action, "update");
  EXPECT_EQ(json::to_string((*entries)[1]),
            R"({"at":"2025-01-15T00:00:00+00:00","pluginId":"blur","action":"install","outcome":"succeeded",)"
            R"("version":"1.2.0","summary":"Installed blur 1.2.0.","details":null})");
}

// 101 records exceed the cap of 100 by one, so p1 is dropped. The file holds p2..p101 oldest
// first, and recent() reverses that order.
TEST_F(ActivityLog, KeepsTheNewest100) {
  for (int i = 1; i <= 101; ++i) activity::record_plugin_action("p" + std::to_string(i), "install", success("p", "1"));
  auto stored = activity::load_file(file());
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front().plugin_id, "p2");
  EXPECT_EQ(stored.back().plugin_id, "p101");
  auto recent = activity::recent().value();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().plugin_id, "p101");
  EXPECT_EQ(recent.back().plugin_id, "p2");
}

TEST_F(ActivityLog, AnUnreadableLogReadsAsEmptyAndIsReplacedByTheNextEntry) {
  const std::string entry_without_summary =
      R"({"entries": [{"at": "t", "pluginId": "a", "action": "install", "outcome": "succeeded"}]})";
  // Each case is rejected whole: a missing summary, an outcome spelt with a capital, a duplicate
  // key, trailing data after the object, an invalid UTF-8 byte and plain text. Action words such
  // as "x" are not checked.
  const std::string cases[] = {
      entry_without_summary,
      R"({"entries": [{"at": "t", "pluginId": "a", "action": "x", "outcome": "Succeeded", "summary": "s"}]})",
      R"({"entries": [], "entries": []})",
      R"({"entries": []} [])",
      "{\"entries\": [{\"at\": \"\xff\"}]}",
      "not json",
  };
  for (const auto& content : cases) {
    ASSERT_TRUE(test::write_file(file(), content));
    EXPECT_TRUE(activity::recent().value().empty()) << content;
    // After an unreadable log, the next record writes a fresh file holding only the new entry
    // instead of adding to the bad content.
    activity::record_plugin_action("b", "install", success("b", "2"));
    auto stored = activity::load_file(file());
    ASSERT_EQ(stored.size(), 1u) << content;
    EXPECT_EQ(stored[0].plugin_id, "b");
  }
}

// Unknown keys at both levels are skipped on reading, and absent version and details read as none.
// The rewrite emits only known members, so "extra" and the top-level "version" vanish.
TEST_F(ActivityLog, UnknownKeysAreIgnoredAndDroppedOnRewrite) {
  ASSERT_TRUE(test::write_file(file(), R"({"version": 3, "entries": [{"at": "t", "pluginId": "a", "action": "install",
      "outcome": "failed", "summary": "s", "extra": {"x": 1}}]})"));
  auto entries = activity::recent().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].version, std::nullopt);
  EXPECT_EQ(entries[0].details, std::nullopt);
  activity::record_plugin_action("b", "install", success("b", "2"));
  std::string text = test::read_file(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("\"version\": 3"), std::string::npos);
  EXPECT_EQ(activity::load_file(file()).size(), 2u);
}

// Action words are stored as given. An error with no recognised wording gets the generic summary,
// with the error text as details. The summary is picked from the error text, so "close the
// running" selects the close-the-application summary even under an unknown action. An empty
// version is kept as "" rather than null.
TEST_F(ActivityLog, UnknownActionWordsAndEmptyVersions) {
  activity::record_plugin_action("p", "explode", std::unexpected(base::Error("Unknown action explode")));
  activity::record_plugin_action("p", "close the running", std::unexpected(base::Error("Unknown action close the running")));
  activity::record_plugin_action("p", "install", success("p", ""));
  auto e = activity::load_file(file());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].action, "explode");
  EXPECT_EQ(e[0].outcome, ActivityOutcome::Failed);
  EXPECT_EQ(e[0].summary, "Something went wrong.");
  EXPECT_EQ(e[0].details, "Unknown action explode");
  EXPECT_EQ(e[1].summary, "Close DaVinci Resolve before installing or updating this plugin.");
  EXPECT_EQ(e[2].version, std::optional<std::string>(""));
  EXPECT_NE(test::read_file(file()).find("\"version\": \"\""), std::string::npos);
}

// 10 threads record 10 each, 100 distinct ids, which fits within the cap, so a set of 100 proves
// no write overwrote another. The reader's recent() calls must succeed while writes are in
// progress.
TEST_F(ActivityLog, ConcurrentRecordingsLoseNothing) {
  constexpr int threads = 10, each = 10;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < each; ++i)
        activity::record_plugin_action("p" + std::to_string(t * each + i), "install", success("p", "1"));
    });
  std::thread reader([] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(activity::recent());
  });
  for (auto& t : pool) t.join();
  reader.join();
  std::set<std::string> ids;
  for (const auto& e : activity::load_file(file())) ids.insert(e.plugin_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * each));
}

TEST_F(ActivityLog, AppendsFromTwoProcessesLoseNothing) {
  // Half the cap per process, so together they fill it exactly and trimming cannot hide a lost
  // append.
  constexpr int each = static_cast<int>(activity::MAX_ENTRIES) / 2;
  auto codes = test::run_in_processes(2, [this](int process) {
    for (int i = 0; i < each; ++i) {
      ActivityEntry entry;
      entry.plugin_id = "p" + std::to_string(process) + "-" + std::to_string(i);
      // LOG_LOCK orders threads within one process; the two children still run their appends side
      // by side.
      std::lock_guard lock(activity::LOG_LOCK);
      if (!activity::append(file(), std::move(entry))) return 1;
    }
    return 0;
  });
  // Any failed append makes its child exit with 1.
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  std::set<std::string> ids;
  for (const auto& e : activity::load_file(file())) ids.insert(e.plugin_id);
  EXPECT_EQ(ids.size(), 2u * each);
}

// Both leftovers are named for a process that does not exist and aged to twice STALE_TEMP_AGE. The
// next record removes the log's own leftover but leaves the other store's temp file alone, and the
// half-written content never enters the log.
TEST_F(ActivityLog, TheNextEntryRemovesTemporaryFilesLeftByInterruptedWrites) {
  const fs::path dir = file().parent_path();
  const fs::path left = dir / test::store_temp_name("activity-log.json", test::NO_SUCH_PROCESS);
  const fs::path other = dir / test::store_temp_name("install-state.json", test::NO_SUCH_PROCESS);
  ASSERT_TRUE(test::write_file(left, "{\"entries\": ["));
  ASSERT_TRUE(test::write_file(other, "kept"));
  for (const fs::path& path : {left, other}) ASSERT_TRUE(test::set_file_age(path, 2 * platform::STALE_TEMP_AGE));
  activity::record_plugin_action("p", "install", success("p", "1"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(test::read_file(other), "kept");
  EXPECT_EQ(activity::load_file(file()).size(), 1u);
}

TEST_F(ActivityLog, FailedWritesFromManyThreadsEachCostOneWholeLine) {
  ASSERT_TRUE(test::write_file(tmp_ / "file", "x"));
  // Once XDG_DATA_HOME is a regular file, the data folder cannot be created, so every record fails
  // at the same step.
  env_.set("XDG_DATA_HOME", (tmp_ / "file").string());  // every entry fails at once
  constexpr int threads = 8, each = 200;
  const std::string line =
      "activity log: Failed to create " + (tmp_ / "file/Vellmoor Plugins").string() + ": Not a directory";
  // 8 threads times 200 failures must yield 1600 identical complete lines, so no two threads'
  // messages may interleave.
  test::StderrPipe caught;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([] {
      for (int i = 0; i < each; ++i) activity::record_plugin_action("p", "install", success("p", "1"));
    });
  for (auto& t : pool) t.join();
  const std::string text = caught.finish();
  int whole = 0, broken = 0;
  // The text is split at each newline; any piece that differs from the expected line, including a
  // truncated last piece, counts as broken.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    (text.compare(at, end - at, line) == 0 ? whole : broken) += 1;
    at = end + 1;
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(whole, threads * each);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(ActivityLog, AFailedWriteCostsOneLineOnStandardError) {
  // The log path is a directory, so the write fails after the folder is created. The message names
  // the path, and the directory is left in place.
  fs::create_directories(file());
  testing::internal::CaptureStderr();
  activity::record_plugin_action("p", "install", success("p", "1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "activity log: Failed to write the activity log to " + file().string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(file()));

  ASSERT_TRUE(test::write_file(tmp_ / "file", "x"));
  // append returns the error instead of printing it. Here "sub" cannot be created under a regular
  // file.
  auto appended = activity::append(tmp_ / "file/sub/log.json", ActivityEntry{});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(), "Failed to create " + (tmp_ / "file/sub").string() + ": Not a directory");
}

TEST_F(ActivityLog, WithoutADataDirectoryNothingIsWrittenAndReadsFail) {
  // run_without_home gives the child process a user id with no database entry, so no data
  // directory can be found. The record prints one line and recent() fails with the same text.
  if (!test::can_run_without_home()) GTEST_SKIP() << "needs root to take a user id without a database entry";
  const fs::path err = tmp_ / "stderr.txt";
  EXPECT_EQ(test::run_without_home(
                [] {
                  activity::record_plugin_action("p", "install", success("p", "1"));
                  auto r = activity::recent();
                  return !r && r.error().to_string() == "Could not determine the local data directory" ? 0 : 1;
                },
                err),
            0);
  EXPECT_EQ(test::read_file(err), "activity log: Could not determine the local data directory\n");
}

TEST(BoundedDetails, DropsQueryPartsOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET https://h/p.zip?sig=abc failed: 403", "GET https://h/p.zip failed: 403"},
      {"http://h/a?x=1,then more", "http://h/a,then more"},
      {"<https://h/a?x=1>", "<https://h/a>"},
      {"(https://h/a?x=1) next", "(https://h/a next"},  // ")" does not end an address
      {"(https://h/a) next", "(https://h/a) next"},
      {"'http://h/?q' \"https://h/?q\"", "'http://h/' \"https://h/\""},
      {"HTTPS://h/a?x=1", "HTTPS://h/a?x=1"},
      {"https://h/a?b?c\tx?y", "https://h/a\tx?y"},
      {"xhttps://h/a?q", "xhttps://h/a"},
      {"https://", "https://"},
      {"no address? none", "no address? none"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(activity::bounded_details(in), out) << in;
}

// The cap counts code points, not bytes: 4000 are kept, and one more adds the ellipsis U+2026.
// Each 4-byte emoji counts as one, so 16000 bytes survive.
TEST(BoundedDetails, CapsAt4000Characters) {
  const std::string exactly(4000, 'x');
  EXPECT_EQ(activity::bounded_details(exactly), exactly);
  EXPECT_EQ(activity::bounded_details(exactly + "y"), exactly + "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xF0\x9F\x98\x80";  // outside the basic plane: one character each
  std::string bounded = activity::bounded_details(wide);
  EXPECT_EQ(bounded, wide.substr(0, 4000 * 4) + "\xE2\x80\xA6");
  EXPECT_EQ(activity::bounded_details(wide.substr(0, 4000 * 4)), wide.substr(0, 4000 * 4));
  // The cap applies after the query parts are gone.
  EXPECT_EQ(activity::bounded_details("https://h/?" + std::string(5000, 'q')), "https://h/");
}

}  // namespace
