/*
 * Checks the catalog cache file. write_cache stores a CatalogCacheFile as pretty JSON; it creates
 * the folder if needed and removes temporary files left by interrupted writes. read_cache returns
 * the cache only when its version, source address and channel match the request. A missing or
 * mismatched file reads as no cache with nothing printed. A damaged file also reads as no cache,
 * but a line is printed to standard error. A file that cannot be read at all gives an error. The
 * fixture captures standard error around each read, so every test can check what was printed.
 */
#include "catalog/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "platform/atomic_write.hpp"
#include "support/processes.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using settings::Channel;

// A stable-channel cache with one plugin. Its cachedAt has a one-digit fraction, so the written
// text shows that the value is stored exactly as given.
catalog::CatalogCacheFile sample() {
  catalog::CatalogCacheFile c;
  c.source = "http://127.0.0.1:1/index.json";
  c.channel = Channel::Stable;
  c.cached_at = "2025-01-15T10:00:00.5+00:00";
  c.plugins.push_back({test::entry("grain", "grain/manifest.json"), test::manifest("grain", "1.2.0")});
  return c;
}

class CacheTest : public ::testing::Test {
 protected:
  // read_cache with standard error captured into `printed_`.
  base::Result<std::optional<catalog::CatalogCacheFile>> read(const std::string& url = sample().source,
                                                              Channel channel = Channel::Stable) {
    ::testing::internal::CaptureStderr();
    // By default it asks for the sample's own address and Stable, the only combination under which
    // the written sample can be used.
    auto out = catalog::read_cache(path_, url, channel);
    printed_ = ::testing::internal::GetCapturedStderr();
    return out;
  }
  test::TempDir dir_;
  // The file sits two levels below the temporary folder, so the first write has to create data/.
  std::filesystem::path path_ = dir_ / "data" / "catalog-cache.json";
  std::string printed_;
};

TEST_F(CacheTest, WritesPrettyAndReadsBack) {
  ASSERT_TRUE(catalog::write_cache(path_, sample()));  // creates the folder
  const std::string text = test::read_file(path_);
  // Key order and two-space indentation are fixed: version, source, channel, cachedAt, then
  // plugins. Absent optional fields are written as null, and empty lists as [].
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"version\": 1,\n  \"source\": \"http://127.0.0.1:1/index.json\",\n"
                                          "  \"channel\": \"stable\",\n  \"cachedAt\": \"2025-01-15T10:00:00.5+00:00\",\n"
                                          "  \"plugins\": [\n    {\n      \"entry\": {\n        \"pluginId\": \"grain\","));
  EXPECT_THAT(text, HasSubstr("\"betaManifestUrl\": null"));
  EXPECT_THAT(text, HasSubstr("\"hostProcesses\": []"));
  EXPECT_EQ(text.back(), '}');
  auto back = read();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  // The value read back equals the one written, so no field is lost or changed on the round trip.
  EXPECT_EQ(**back, sample());
  EXPECT_EQ(printed_, "");
}

TEST_F(CacheTest, UsableOnlyForTheSameAddressChannelAndFormat) {
  EXPECT_EQ(read().value(), std::nullopt);  // no file: silent
  EXPECT_EQ(printed_, "");

  ASSERT_TRUE(catalog::write_cache(path_, sample()));
  // The address must match exactly, so a trailing slash or a leading space rejects the cache, just
  // as another channel does.
  EXPECT_EQ(read(sample().source + "/").value(), std::nullopt);
  EXPECT_EQ(read(" " + sample().source).value(), std::nullopt);
  EXPECT_EQ(read(sample().source, Channel::Beta).value(), std::nullopt);
  EXPECT_TRUE(read(sample().source, Channel::Stable).value().has_value());
  EXPECT_EQ(printed_, "");

  auto v2 = sample();
  // A version other than 1 counts as another format and is ignored without a message.
  v2.version = 2;
  ASSERT_TRUE(catalog::write_cache(path_, v2));
  EXPECT_EQ(read().value(), std::nullopt);
  EXPECT_EQ(printed_, "");
}

TEST_F(CacheTest, MissingChannelMeansStableAndExtraKeysAreIgnored) {
  std::string text = json::to_string_pretty(sample());
  // The 20 replaced characters are exactly "channel": "stable", (comma included). The channel key
  // is gone, and an unknown object takes its place.
  text.replace(text.find("\"channel\": \"stable\","), 20, "\"extra\": {\"a\": [1]},");
  ASSERT_TRUE(test::write_file(path_, text));
  auto back = read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->channel, Channel::Stable);
  EXPECT_EQ(read(sample().source, Channel::Beta).value(), std::nullopt);
}

TEST_F(CacheTest, DamagedFilesAreReportedAndIgnored) {
  const std::string good = json::to_string_pretty(sample());
  std::string version_float = good;
  // Each replacement swaps the 12 characters of "version": 1. The version then becomes a decimal
  // or a negative number, which the reader must refuse.
  version_float.replace(version_float.find("\"version\": 1"), 12, "\"version\": 1.0");
  std::string version_negative = good;
  version_negative.replace(version_negative.find("\"version\": 1"), 12, "\"version\": -1");
  // The damaged texts are: trailing junk, a file cut in half, the two bad versions, and an object
  // without a plugins list. Each must read as no cache, with one message that names the path and
  // the line of the fault and ends in a line feed.
  for (const std::string& text : {good + " x", good.substr(0, good.size() / 2), version_float, version_negative,
                                  std::string("{\"version\":1,\"source\":\"s\",\"cachedAt\":\"t\"}")}) {
    ASSERT_TRUE(test::write_file(path_, text));
    auto back = read();
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, std::nullopt);
    EXPECT_THAT(printed_, ::testing::StartsWith("Ignoring unreadable catalog cache at " + path_.string() + ": "));
    EXPECT_THAT(printed_, HasSubstr(" at line "));
    EXPECT_EQ(printed_.back(), '\n');
  }
}

TEST_F(CacheTest, UnreadableFileIsAnError) {
  // A folder at the file's path makes the read itself fail. That is an error, not a cache that can
  // be skipped.
  std::filesystem::create_directories(path_);  // a folder where the file belongs
  auto back = read();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "Failed to read the catalog cache from " + path_.string() + ": Is a directory");

  std::filesystem::remove_all(path_);
  // Invalid UTF-8 in the file is also a read error, not a damaged cache.
  ASSERT_TRUE(test::write_file(path_, "{\"version\": 1, \"source\": \"\xFF\"}"));
  back = read();
  ASSERT_FALSE(back);
  EXPECT_THAT(back.error().to_string(), HasSubstr("stream did not contain valid UTF-8"));
}

TEST_F(CacheTest, WriteFailuresNameWhatFailed) {
  ASSERT_TRUE(test::write_file(dir_ / "file", "x"));
  // A regular file stands where a parent folder must be created, so the error names that path.
  auto blocked = catalog::write_cache(dir_ / "file" / "catalog-cache.json", sample());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().to_string(), ::testing::StartsWith("Failed to create " + (dir_ / "file").string()));

  std::filesystem::create_directories(path_);
  auto onto_folder = catalog::write_cache(path_, sample());
  ASSERT_FALSE(onto_folder);
  EXPECT_THAT(onto_folder.error().to_string(),
              ::testing::StartsWith("Failed to write the catalog cache to " + path_.string() + ": "));
}

TEST_F(CacheTest, TheNextWriteRemovesTemporaryFilesLeftByInterruptedWrites) {
  const auto dir = path_.parent_path();
  // The three temporary names are made for a process that does not exist, so the writer treats
  // them as abandoned. The second belongs to another store file, and the third has lost its first
  // character. Neither of those two matches the cache's own pattern.
  const auto left = dir / test::store_temp_name("catalog-cache.json", test::NO_SUCH_PROCESS);
  const auto other = dir / test::store_temp_name("activity-log.json", test::NO_SUCH_PROCESS);
  const auto unlike = dir / test::store_temp_name("catalog-cache.json", test::NO_SUCH_PROCESS).substr(1);
  ASSERT_TRUE(test::write_file(left, std::string(300000, ' ')));
  ASSERT_TRUE(test::write_file(other, "kept"));
  ASSERT_TRUE(test::write_file(unlike, "kept"));
  // All three files are aged to twice STALE_TEMP_AGE, so only the name decides which file is
  // removed.
  for (const auto& path : {left, other, unlike}) ASSERT_TRUE(test::set_file_age(path, 2 * platform::STALE_TEMP_AGE));
  ASSERT_TRUE(catalog::write_cache(path_, sample()));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(test::read_file(other), "kept");
  EXPECT_EQ(test::read_file(unlike), "kept");
  EXPECT_EQ(read().value(), sample());
}

// Each writer clears what interrupted writers left, so one must never take
// the temporary file of another that is still writing.
TEST_F(CacheTest, WritersInTwoProcessesTakeTurns) {
  // Each of two processes writes 100 times with its own cachedAt. Both must succeed, and the final
  // file must read whole and come from one of them. No .tmp- file may remain.
  auto codes = test::run_in_processes(2, [this](int process) {
    catalog::CatalogCacheFile cache = sample();
    cache.cached_at = "process " + std::to_string(process);
    for (int i = 0; i < 100; ++i)
      if (!catalog::write_cache(path_, cache)) return 1;
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  auto back = catalog::read_cache(path_, sample().source, Channel::Stable);
  ASSERT_TRUE(back && *back);
  EXPECT_THAT((*back)->cached_at, ::testing::StartsWith("process "));
  for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
}

}  // namespace
