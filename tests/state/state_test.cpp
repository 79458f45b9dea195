// Points XDG_DATA_HOME at a temporary folder: runs in its own test executable.
#include "state/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/atomic_write.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using models::InstallRecord;
using state::ManagedInstallState;

// Builds the bundle identifier from `id` before `id` is moved into the record; built inside the
// braced list it would read a moved-from string. For example, record("blur", "/p/Blur.ofx.bundle")
// gives "com.x.blur" and the fixed timestamp, matching ONE_RECORD.
InstallRecord record(std::string id, std::string path, std::string version = "1.0.0") {
  std::string identifier = "com.x." + id;
  return {std::move(id), std::move(path), std::move(version), std::move(identifier), "2025-01-15T10:00:00+00:00"};
}

// The exact text save must write for one record: two-space indent, the key "pluginId::bundlePath",
// fields in this order and no final newline, as with the empty form checked in the first test.
const char* const ONE_RECORD = R"({
  "installs": {
    "blur::/p/Blur.ofx.bundle": {
      "pluginId": "blur",
      "bundlePath": "/p/Blur.ofx.bundle",
      "installedVersion": "1.0.0",
      "bundleIdentifier": "com.x.blur",
      "installedAt": "2025-01-15T10:00:00+00:00"
    }
  }
})";

// Each test gets a fresh temporary folder as XDG_DATA_HOME. Because env_ is declared after tmp_,
// the variable is restored before the folder is removed.
class InstallState : public ::testing::Test {
 protected:
  InstallState() { env_.set("XDG_DATA_HOME", tmp_.path().string()); }
  // The state file lives in the "Vellmoor Plugins" folder under XDG_DATA_HOME, as the save and
  // load tests expect.
  fs::path file() const { return tmp_ / "Vellmoor Plugins/install-state.json"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(InstallState, SaveWritesThePrettyFormAndLoadReadsItBack) {
  ASSERT_TRUE(state::save(ManagedInstallState{}));
  EXPECT_EQ(test::read_file(file()), "{\n  \"installs\": {}\n}");

  ManagedInstallState s;
  s.installs[state::install_key("blur", "/p/Blur.ofx.bundle")] = record("blur", "/p/Blur.ofx.bundle");
  ASSERT_TRUE(state::save(s));
  EXPECT_EQ(test::read_file(file()), ONE_RECORD);
  EXPECT_EQ(state::load().value(), s);
}

// Byte order puts "A" (0x41) before "B", "a" (0x61) and "b", and puts "\xC3\xA9" last because its
// first byte 0xC3 is above every ASCII letter.
TEST_F(InstallState, KeysAreWrittenInByteOrder) {
  ManagedInstallState s;
  for (const char* id : {"b", "B", "a", "\xC3\xA9", "A"}) s.installs[std::string(id) + "::/p"] = record(id, "/p");
  ASSERT_TRUE(state::save(s));
  std::string text = test::read_file(file());
  std::vector<std::size_t> at;
  for (const char* key : {"\"A::/p\"", "\"B::/p\"", "\"a::/p\"", "\"b::/p\"", "\"\xC3\xA9::/p\""}) at.push_back(text.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() != std::string::npos) << text;
  EXPECT_EQ(state::load()->installs.size(), 5u);
}

// Every case below loads without error. A record counts only when all its fields are present and
// installedAt is a string, and extra keys are ignored. A duplicate "installs" key, trailing text
// or a non-object "installs" gives an empty state rather than a failure.
TEST_F(InstallState, LoadMatrix) {
  // With no file at all, load succeeds with an empty state.
  EXPECT_TRUE(state::load()->installs.empty());  // no file

  const std::string blur = R"("pluginId": "blur", "bundlePath": "/p", "installedVersion": "1", "bundleIdentifier": "b")";
  struct Case {
    std::string content;
    std::size_t records;
  };
  const Case cases[] = {
      {"{}", 0},
      {R"({"installs": {}, "other": 1})", 0},
      {R"({"installs": {"k": {)" + blur + R"(, "installedAt": "t", "extra": [1]}}})", 1},
      {R"({"installs": {"k": {)" + blur + R"(}}})", 0},  // missing installedAt
      {R"({"installs": {"k": {)" + blur + R"(, "installedAt": 5}}})", 0},
      {R"({"installs": {"k": {)" + blur + R"(, "installedAt": null}}})", 0},
      {R"({"installs": {}, "installs": {}})", 0},
      {R"({"installs": {"k": {)" + blur + R"(, "installedAt": "t"}}} trailing)", 0},
      {R"({"installs": [])", 0},
      {R"({"installs": null})", 0},
  };
  // Writing each case over the last one keeps the cases independent, and the final check shows
  // that load never rewrites the file it read.
  for (const auto& c : cases) {
    ASSERT_TRUE(test::write_file(file(), c.content));
    auto s = state::load();
    ASSERT_TRUE(s) << c.content << ": " << s.error().to_string();
    EXPECT_EQ(s->installs.size(), c.records) << c.content;
    EXPECT_EQ(test::read_file(file()), c.content);
  }
}

// Unlike a stamp, where a repeated key rejects the whole stamp, a repeated install key keeps the
// later record.
TEST_F(InstallState, TheLaterOfTwoEqualInstallKeysWins) {
  ASSERT_TRUE(test::write_file(file(), R"({"installs": {
      "k": {"pluginId": "first", "bundlePath": "/p", "installedVersion": "1", "bundleIdentifier": "b", "installedAt": "t"},
      "k": {"pluginId": "second", "bundlePath": "/p", "installedVersion": "2", "bundleIdentifier": "b", "installedAt": "t"}}})"));
  auto s = state::load();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->installs.size(), 1u);
  EXPECT_EQ(s->installs.at("k").plugin_id, "second");
}

// The old record lacks required fields, so update starts from an empty state, and the save leaves
// only the new record.
TEST_F(InstallState, AnIncompleteFileIsReplacedByTheNextSave) {
  ASSERT_TRUE(test::write_file(file(), R"({"installs": {"old": {"pluginId": "old"}}})"));
  ASSERT_TRUE(state::update([](ManagedInstallState& s) { s.installs["new::/n"] = record("new", "/n"); }));
  auto s = state::load();
  ASSERT_EQ(s->installs.size(), 1u);
  EXPECT_TRUE(s->installs.contains("new::/n"));
}

// A folder at the file's path makes both load and save fail with the path and the system's error
// text. Invalid UTF-8 is also a load failure, while the structural faults in LoadMatrix only read
// as empty.
TEST_F(InstallState, FileFailures) {
  fs::create_directories(file());
  auto loaded = state::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Failed to read install state from " + file().string() + ": Is a directory");
  auto saved = state::save(ManagedInstallState{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "Failed to write install state to " + file().string() + ": Is a directory");
  fs::remove(file());

  ASSERT_TRUE(test::write_file(file(), "{\"installs\": {\"\xff\": 1}}"));
  loaded = state::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Failed to read install state from " + file().string() + ": stream did not contain valid UTF-8");

  // The second ScopedEnv points XDG_DATA_HOME at the regular file written above. Load then finds
  // no state file and returns an empty state, while save fails to create "Vellmoor Plugins"
  // beneath it.
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", file().string());  // a file as the parent
  EXPECT_TRUE(state::load()->installs.empty());
  saved = state::save(ManagedInstallState{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "Failed to create " + (file() / "Vellmoor Plugins").string() + ": Not a directory");
}

// 8 threads × 20 rounds give 160 distinct keys. Any two updates whose read-modify-write overlapped
// would leave fewer than 160. An ASSERT inside a thread only ends that thread's lambda.
TEST_F(InstallState, ConcurrentUpdatesLoseNothing) {
  constexpr int threads = 8, rounds = 20;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < rounds; ++i) {
        std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(state::update([&](ManagedInstallState& s) { s.installs[state::install_key(id, "/b")] = record(id, "/b"); }));
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(state::load()->installs.size(), static_cast<std::size_t>(threads * rounds));
}

// 2 processes × 200 updates must leave 400 records, so update has to be serialised across
// processes and not only threads. A process exits with 1 at its first failed update.
TEST_F(InstallState, UpdatesFromTwoProcessesLoseNothing) {
  constexpr int each = 200;
  auto codes = test::run_in_processes(2, [](int process) {
    for (int i = 0; i < each; ++i) {
      std::string id = "p" + std::to_string(process) + "-" + std::to_string(i);
      if (!state::update([&](ManagedInstallState& s) { s.installs[state::install_key(id, "/b")] = record(id, "/b"); }))
        return 1;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(state::load()->installs.size(), 2u * each);
}

// Stale names follow the hidden ".install-state.json.tmp-<pid>-<n>-<n>" form; the third comes from
// store_temp_name for this very process.
TEST_F(InstallState, TheNextWriteRemovesTemporaryFilesLeftByInterruptedWrites) {
  const fs::path dir = file().parent_path();
  const std::string gone = std::to_string(test::NO_SUCH_PROCESS);
  // A day old, so whatever process they name (this one included) no writer is at work on them.
  const std::string stale[] = {".install-state.json.tmp-" + gone + "-0-123456",
                               ".install-state.json.tmp-" + gone + "-22-333",
                               test::store_temp_name("install-state.json", ::getpid())};
  // Each kept name breaks the form in one way: another store's name, no leading dot, a missing
  // last part, or an extra suffix.
  const std::string kept[] = {".settings.json.tmp-" + gone + "-0-123456", "install-state.json.tmp-" + gone + "-2-3",
                              ".install-state.json.tmp-" + gone + "-2", ".install-state.json.tmp-" + gone + "-2-3.old"};
  for (const auto& name : stale) ASSERT_TRUE(test::write_file(dir / name, std::string(100000, '{')));
  for (const auto& name : kept) ASSERT_TRUE(test::write_file(dir / name, "kept"));
  // Every entry is aged past STALE_TEMP_AGE, kept ones included, so only its name decides whether
  // the next write removes it.
  for (const auto& entry : fs::directory_iterator(dir))
    ASSERT_TRUE(test::set_file_age(entry.path(), 2 * platform::STALE_TEMP_AGE));

  ASSERT_TRUE(state::update([](ManagedInstallState& s) { s.installs["k::/p"] = record("k", "/p"); }));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::read_file(dir / name), "kept") << name;
  EXPECT_EQ(state::load()->installs.size(), 1u);
}

// The key is the plugin id, "::" and the path unchanged, so a trailing or doubled slash gives a
// different key. A byte that is not UTF-8, such as 0xFF, becomes U+FFFD (EF BF BD).
TEST(InstallKey, JoinsPluginIdAndPathExactly) {
  EXPECT_EQ(state::install_key("blur", "/p/Blur.ofx.bundle"), "blur::/p/Blur.ofx.bundle");
  EXPECT_NE(state::install_key("blur", "/p/Blur.ofx.bundle/"), state::install_key("blur", "/p/Blur.ofx.bundle"));
  EXPECT_NE(state::install_key("blur", "/p//Blur.ofx.bundle"), state::install_key("blur", "/p/Blur.ofx.bundle"));
  EXPECT_EQ(state::install_key("x", "/p/\xff.ofx.bundle"), "x::/p/\xEF\xBF\xBD.ofx.bundle");
}

// The stamp sits at STAMP_PATH inside the bundle folder. Each test starts with no bundle, and
// write_file creates the folders on the way to the stamp.
class Stamp : public ::testing::Test {
 protected:
  fs::path bundle() const { return tmp_ / "Blur.ofx.bundle"; }
  fs::path stamp_file() const { return bundle() / state::STAMP_PATH; }
  test::TempDir tmp_;
};

// Unknown keys, nested values included, are skipped; only the four known fields are compared.
TEST_F(Stamp, ReadsAValidStampAndIgnoresExtraKeys) {
  ASSERT_TRUE(test::write_file(stamp_file(), R"({"pluginId": "blur", "installedVersion": "1.2", "bundleIdentifier":
      "com.x.blur", "installedAt": "whenever", "by": {"tool": [1]}})"));
  auto stamp = state::read_stamp(bundle());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (models::BundleInstallStamp{"blur", "1.2", "com.x.blur", "whenever"}));
}

// Each faulty stamp reads as no stamp, not as an error: a missing key, a number for a string, a
// repeated key, trailing text, invalid UTF-8, an empty file, or a size over STAMP_MAX_BYTES.
TEST_F(Stamp, AnythingElseReadsAsNoStamp) {
  EXPECT_EQ(state::read_stamp(bundle()), std::nullopt);  // absent
  const std::string valid = R"({"pluginId": "b", "installedVersion": "1", "bundleIdentifier": "i", "installedAt": "t"})";
  const std::string cases[] = {
      R"({"pluginId": "b", "installedVersion": "1", "installedAt": "t"})",
      R"({"pluginId": "b", "installedVersion": 1, "bundleIdentifier": "i", "installedAt": "t"})",
      R"({"pluginId": "b", "pluginId": "b", "installedVersion": "1", "bundleIdentifier": "i", "installedAt": "t"})",
      valid + " x",
      "{\"pluginId\": \"\xff\", \"installedVersion\": \"1\", \"bundleIdentifier\": \"i\", \"installedAt\": \"t\"}",
      valid + std::string(state::STAMP_MAX_BYTES, ' '),
      "",
  };
  for (const auto& content : cases) {
    ASSERT_TRUE(test::write_file(stamp_file(), content));
    EXPECT_EQ(state::read_stamp(bundle()), std::nullopt) << content.substr(0, 120);
  }
  // 100 trailing spaces still read as valid, so it is the size limit, not the whitespace, that
  // rejects the long case above.
  ASSERT_TRUE(test::write_file(stamp_file(), valid + std::string(100, ' ')));
  EXPECT_TRUE(state::read_stamp(bundle()));
}

// A FIFO without a writer, a link to the endless /dev/zero and a folder must each give no stamp,
// promptly and within the size limit.
TEST_F(Stamp, SpecialFilesNeitherHangNorExhaustMemory) {
  fs::create_directories(stamp_file().parent_path());
  ASSERT_EQ(::mkfifo(stamp_file().c_str(), 0600), 0);  // no writer: a blocking read would hang
  EXPECT_EQ(state::read_stamp(bundle()), std::nullopt);
  fs::remove(stamp_file());
  fs::create_symlink("/dev/zero", stamp_file());
  EXPECT_EQ(state::read_stamp(bundle()), std::nullopt);
  fs::remove(stamp_file());
  fs::create_directory(stamp_file());
  EXPECT_EQ(state::read_stamp(bundle()), std::nullopt);
}

}  // namespace
