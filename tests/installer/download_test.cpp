// Package downloads from a loopback server and local addresses.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "installer/transfer.hpp"
#include "progress_recorder.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using P = models::ProgressPhase;

// Serves one 300000-byte body three ways: with its length announced, chunked with no length, and
// cut off. It records progress events under the plugin id.
struct Download : ::testing::Test {
  test::TempDir dir;
  test::LoopbackServer server;
  test::ProgressRecorder sink;
  installer::Progress progress{sink, "com.vellmoor.grain"};
  fs::path destination = dir / "package.archive";
  // Filled by the /package.zip handler so a test can check the header the download sent.
  std::string user_agent;
  std::string body = std::string(300'000, 'z');

  void SetUp() override {
    // set_content announces the full length, 300000 bytes.
    server.http().Get("/package.zip", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.set_content(body, "application/zip");
    });
    server.http().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // Each call writes up to 50000 bytes from the offset reached, so the body goes in 6 pieces
      // before done(); no length is announced.
      res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<size_t>(50'000, body.size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    });
    server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1000000 bytes but sends 10000 and aborts, so the body ends short of its
      // announced length.
      res.set_content_provider(1'000'000, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
        std::string some(10'000, 'c');
        sink.write(some.data(), some.size());
        return false;  // drop the connection half-way
      });
    });
    server.start();
  }

  // Only download_url is set; nullopt means the package has no address.
  models::PlatformPackage package(std::optional<std::string> url) {
    models::PlatformPackage p;
    p.download_url = std::move(url);
    return p;
  }

  // Pairs of (bytes received, bytes total) per event, each event checked to be in the Downloading
  // phase.
  std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> bytes() const {
    std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> out;
    for (const auto& e : sink.events()) {
      EXPECT_EQ(e.progress.phase, P::Downloading);
      out.emplace_back(e.progress.bytes_received, e.progress.bytes_total);
    }
    return out;
  }
};

TEST_F(Download, StreamsToTheFileWithTheAppUserAgent) {
  ASSERT_TRUE(installer::download(package(server.url("/package.zip")), destination, progress));
  EXPECT_EQ(test::read_file(destination), body);
  EXPECT_EQ(user_agent, "VellmoorPlugins/0.5.0");
  auto events = bytes();
  // The first event is 0 of 300000, the last is 300000 of 300000, with progress between.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), std::make_pair(std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(300'000)));
  EXPECT_EQ(events.back(), std::make_pair(std::optional<std::uint64_t>(300'000), std::optional<std::uint64_t>(300'000)));
}

TEST_F(Download, UnknownLengthIsNullUntilTheEnd) {
  ASSERT_TRUE(installer::download(package(server.url("/chunked")), destination, progress));
  EXPECT_EQ(test::read_file(destination), body);
  auto events = bytes();
  ASSERT_GE(events.size(), 2u);
  // The total is unknown until the last event, which gives the received count as the total.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].second, std::nullopt);
  EXPECT_EQ(events.back(), std::make_pair(std::optional<std::uint64_t>(300'000), std::optional<std::uint64_t>(300'000)));
}

TEST_F(Download, Failures) {
  const std::string missing = server.url("/missing.zip");
  auto not_found = installer::download(package(missing), destination, progress);
  ASSERT_FALSE(not_found);
  EXPECT_THAT(not_found.error().to_string(), StartsWith("Download failed for " + missing + ": HTTP status 404"));
  EXPECT_FALSE(fs::exists(destination)) << "no file for an error status";
  // An error status produces no progress events.
  EXPECT_TRUE(sink.events().empty());

  auto cut = installer::download(package(server.url("/cut")), destination, progress);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().to_string(), StartsWith("The download was interrupted: "));
  EXPECT_TRUE(fs::exists(destination));  // the partial file stays for the staging folder to remove

  auto none = installer::download(package(std::nullopt), destination, progress);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "This package has no download URL");

  // Only the exact lower-case schemes are web addresses.
  const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/package.zip";
  auto local = installer::download(package(upper), destination, progress);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().to_string(), "Failed to read " + upper + ": No such file or directory");

  // With the server stopped, the connection is refused.
  server.stop();
  auto refused = installer::download(package(server.url("/package.zip")), destination, progress);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("error sending request for url ("));

  // After the cut download, package.archive is a file, so a destination beneath it cannot be
  // created.
  auto file_dest = installer::download(package(server.url("/package.zip")), dir / "package.archive" / "x", progress);
  ASSERT_FALSE(file_dest);
}

TEST_F(Download, APackagePastTheLimitIsNotWrittenBeyondIt) {
  const std::string limit = "the response body exceeds the limit of 100000 bytes";
  // An announced length past the limit: nothing is created.
  const std::string announced = server.url("/package.zip");
  // The announced 300000 bytes exceed the 100000 limit, so the download is refused before any file
  // exists.
  auto refused = installer::download(package(announced), destination, progress, 100'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "error reading response body for url (" + announced + "): " + limit);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(sink.events().empty());

  // No announced length: the download stops at the limit.
  const std::string unannounced = server.url("/chunked");
  // This error carries the "interrupted" prefix because writing had begun before the limit was
  // reached.
  auto stopped = installer::download(package(unannounced), destination, progress, 100'000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(),
            "The download was interrupted: error reading response body for url (" + unannounced + "): " + limit);
  EXPECT_LE(fs::file_size(destination), 100'000u);

  // A package of exactly the limit is whole.
  EXPECT_TRUE(installer::download(package(unannounced), destination, progress, 300'000));
  EXPECT_EQ(test::read_file(destination), body);
}

// A local package is held to the same limit: one past it is not copied at
// all, whatever its size (a sparse file, which costs no disk, just past the
// default 2 GiB).
TEST_F(Download, ALocalPackagePastTheLimitIsNotCopied) {
  const fs::path source = dir / "pkg.zip";
  // One byte past the 100000 limit.
  ASSERT_TRUE(test::write_file(source, std::string(100'001, 'l')));
  auto refused = installer::download(package(source.string()), destination, progress, 100'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Failed to read " + source.string() + ": the file exceeds the limit of 100000 bytes");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(sink.events().empty());

  // A package of exactly the limit is whole.
  ASSERT_TRUE(test::write_file(source, std::string(100'000, 'l')));
  ASSERT_TRUE(installer::download(package(source.string()), destination, progress, 100'000));
  EXPECT_EQ(fs::file_size(destination), 100'000u);

  fs::remove(destination);
  // Extends the file to one byte past the default limit without using disk; the test is skipped
  // where this is impossible.
  if (::truncate(source.c_str(), static_cast<off_t>(installer::MAX_PACKAGE_BYTES + 1)) != 0)
    GTEST_SKIP() << "this file system has no sparse file past 2 GiB: " << std::strerror(errno);
  auto huge = installer::download(package("file://" + source.string()), destination, progress);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "Failed to read " + source.string() + ": the file exceeds the limit of 2 GiB");
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(Download, LocalAddresses) {
  ASSERT_TRUE(test::write_file(dir / "pkg.zip", "local bytes"));
  for (const std::string& address : {"file://" + (dir / "pkg.zip").string(), (dir / "pkg.zip").string()}) {
    // Removing the destination first shows that each address writes it anew.
    fs::remove(destination);
    ASSERT_TRUE(installer::download(package(address), destination, progress)) << address;
    EXPECT_EQ(test::read_file(destination), "local bytes");
  }
}

}  // namespace
