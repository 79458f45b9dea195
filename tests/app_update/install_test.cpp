// Installing an update from loopback servers into a temporary AppImage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "app_update/app_update.hpp"
#include "app_update/minisign.hpp"
#include "app_update/tools.hpp"
#include "app_update/verify.hpp"
#include "base/base64.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using app_update::AppUpdateInstallResult;

// Both servers serve the feed and the packages on the same paths, so publish() can point a package
// at either one.
constexpr const char* kFeedPath = "/updates/latest.json";

// After a successful install the process-wide install guard stays taken
// until the application ends, as it does after the restart; CTest runs every
// case in a process of its own.
class Install : public ::testing::Test {
 protected:
  // Each case runs in a process of its own, so the install guard a successful install leaves taken
  // cannot affect the next test.
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      env.unset(name);
    for (auto* s : {&server, &plain}) {
      s->http().Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.status = feed_status;
        res.set_content(feed_body, "application/json");
      });
      s->http().Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++package_requests;
        package_accept = req.get_header_value("Accept");
        package_agent = req.get_header_value("User-Agent");
        // While held, the handler wakes the test thread waiting for the first download, then waits
        // on the same mutex. It gives up the lock until the test clears hold_packages and
        // notifies.
        if (hold_packages) {
          held_cv.notify_all();
          held_cv.wait(lock, [this] { return !hold_packages; });
        }
        // matches[1] is the name captured after /packages/. A name never published, or removed by
        // drop_packages, gets a 404.
        auto it = packages.find(req.matches[1]);
        if (it == packages.end()) {
          res.status = 404;
          return;
        }
        res.set_content(it->second, "application/octet-stream");
      });
      s->start();
    }
    // The old program is made executable with mode 0755, which the success tests later expect the
    // replaced file to keep.
    ASSERT_TRUE(test::write_file(app, old_program));
    fs::permissions(app, fs::perms(0755), fs::perm_options::replace);

    host.feed_url = server.url(kFeedPath);
    host.updater.pubkey = key.public_base64();
    host.updater.current_version = "0.5.0";
    host.updater.bundle_type = "appimage";
    host.updater.appimage = app;
    host.updater.extra_roots_pem = ca.ca_pem;
    // Records the path instead of restarting. With the default restart_outcome, install() returns
    // no result, which answer() reports as "restarted".
    host.restart = [this](const fs::path& program) -> base::Status {
      restarted_with.push_back(program);
      return restart_outcome;
    };
  }

  // Signs `bytes` with `signer` and returns the signature file's text.
  std::string sign(const std::string& bytes, const test::MinisignKey& signer,
                   const std::optional<std::string>& trusted = std::nullopt) {
    // minisign_sign works on a file, so each call overwrites the same scratch file with the bytes
    // to sign. trusted, when given, becomes the signature's trusted comment.
    fs::path file = dir / "to-sign.bin";
    test::write_file(file, bytes);
    return test::minisign_sign(signer, file, trusted);
  }

  // Puts `bytes` at /packages/<name> and announces it in the feed as
  // `version` with `signature_base64`.
  void publish(const std::string& version, const std::string& name, const std::string& bytes,
               const std::string& signature_base64, bool over_plain_http = false) {
    // The feed body is replaced whole, so only the latest publish is announced; earlier packages
    // stay downloadable.
    std::lock_guard lock(mutex);
    packages[name] = bytes;
    std::string url = (over_plain_http ? plain : server).url("/packages/" + name);
    feed_body = R"({"version": ")" + version + R"(", "platforms": {"linux-x86_64-appimage": {"url": ")" + url +
                R"(", "signature": ")" + signature_base64 + R"("}}})";
  }
  void publish_signed(const std::string& version, const std::string& bytes) {
    publish(version, "release", bytes, base::base64_encode(sign(bytes, key)));
  }

  void set_feed_status(int status) {
    std::lock_guard lock(mutex);
    feed_status = status;
  }
  void drop_packages() {
    std::lock_guard lock(mutex);
    packages.clear();
  }

  // An empty result means install handed over to the restart rather than answering.
  std::string answer() {
    auto result = app_update::install(host);
    if (!result) return "restarted";
    return json::to_string(*result);
  }
  // Wraps a refusal message in the JSON form install() returns when nothing was installed.
  static std::string refused(std::string_view message) {
    return json::to_string(AppUpdateInstallResult{false, std::string(message)});
  }

  test::ScopedEnv env;
  test::TempDir dir;
  test::TestCa ca = test::make_test_ca(dir.path());
  test::LoopbackServer server{ca.server};
  test::LoopbackServer plain;
  test::MinisignKey key = test::make_minisign_key(dir.path(), "update");
  fs::path app = dir / "apps" / "Vellmoor_Plugins.AppImage";
  std::string old_program = test::fake_elf("release 0.5.0");
  app_update::Host host;

  std::mutex mutex;
  std::condition_variable held_cv;
  bool hold_packages = false;
  int feed_status = 200;
  std::string feed_body;
  std::map<std::string, std::string> packages;
  int package_requests = 0;
  std::string package_accept, package_agent;

  base::Status restart_outcome;
  std::vector<fs::path> restarted_with;
};

TEST_F(Install, SignedAppImageReplacesTheRunningOneAndRestartsIntoIt) {
  std::string release = test::fake_elf("release 0.6.0");
  publish_signed("0.6.0", release);
  EXPECT_EQ(answer(), "restarted");
  EXPECT_EQ(test::read_file(app), release);
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0755));
  EXPECT_EQ(restarted_with, std::vector<fs::path>{app});
  EXPECT_EQ(package_accept, "application/octet-stream");
  EXPECT_EQ(package_agent, app_update::UPDATER_USER_AGENT);
}

TEST_F(Install, CompressedPackageOverPlainHttpAndASignedVersion) {
  std::string release = test::fake_elf("release 0.6.0 from the archive");
  std::string archive = test::make_tar_gz({{"Vellmoor_Plugins.AppImage", release}});
  // The trusted comment says 0.6.0 while the feed says v0.6.0; the install still succeeds, so the
  // prefix is ignored when comparing.
  publish("v0.6.0", "release.tar.gz", archive,
          base::base64_encode(sign(archive, key, "timestamp:1\tfile:release.tar.gz\tversion:0.6.0")),
          /*over_plain_http=*/true);
  EXPECT_EQ(answer(), "restarted");
  EXPECT_EQ(test::read_file(app), release);
}

// After every refusal the AppImage holds the old bytes, and its directory contains only that file,
// so no partial or temporary download is left beside it.
TEST_F(Install, RefusalsLeaveTheInstalledApplicationAlone) {
  test::MinisignKey other = test::make_minisign_key(dir.path(), "other");
  std::string release = test::fake_elf("release 0.6.0");
  std::string good_signature = base::base64_encode(sign(release, key));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"release not newer", [&] { publish_signed("0.5.0", release); }, refused(app_update::kAlreadyCurrent)},
      {"feed without content",
       [&] {
         publish_signed("0.6.0", release);
         set_feed_status(204);
       },
       refused(app_update::kAlreadyCurrent)},
      {"feed not found",
       [&] {
         publish_signed("0.6.0", release);
         set_feed_status(404);
       },
       refused(app_update::kNoValidRelease)},
      {"package missing",
       [&] {
         publish("0.6.0", "release", release, good_signature);
         drop_packages();
       },
       refused("`Download request failed with status: 404 Not Found`")},
      {"signed with another key", [&] { publish("0.6.0", "release", release, base::base64_encode(sign(release, other))); },
       refused(app_update::minisign::kUnexpectedKeyId)},
      {"changed after signing", [&] { publish("0.6.0", "release", release + "!", good_signature); },
       refused(app_update::minisign::kVerificationFailed)},
      {"signed for another version",
       [&] {
         publish("0.6.1", "release", release,
                 base::base64_encode(sign(release, key, "timestamp:1\tversion:0.6.0")));
       },
       refused(app_update::signed_version_mismatch("0.6.0", "0.6.1"))},
      {"signature not Base64", [&] { publish("0.6.0", "release", release, "%%%"); },
       refused(app_update::kSignatureNotBase64)},
      {"signature not text", [&] { publish("0.6.0", "release", release, base::base64_encode("\xff\xfe")); },
       refused(app_update::kSignatureNotText)},
      {"signature of the wrong shape", [&] { publish("0.6.0", "release", release, base::base64_encode("one line\n")); },
       refused(app_update::minisign::kInvalidEncoding)},
      {"signed package that is no AppImage", [&] { publish_signed("0.6.0", "#!/bin/sh\necho hi\n"); },
       refused("invalid updater binary format")},
      {"archive without an AppImage", [&] { publish_signed("0.6.0", test::make_tar_gz({{"README", "x"}})); },
       refused("binary for the current target not found in the archive")},
      {"not started from an AppImage",
       [&] {
         publish_signed("0.6.0", release);
         host.updater.appimage.reset();
       },
       refused(app_update::kNotAnAppImage)},
      {"blank feed",
       [&] {
         publish_signed("0.6.0", release);
         host.feed_url = " ";
       },
       refused(app_update::kNoFeed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the status first undoes the 204 and 404 cases for the cases after them.
    set_feed_status(200);
    c.arrange();
    EXPECT_EQ(answer(), c.expected);
    EXPECT_EQ(test::read_file(app), old_program);
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1);
    // Undoes the "blank feed" and "not started from an AppImage" changes before the next case.
    host.feed_url = server.url(kFeedPath);
    host.updater.appimage = app;
  }
  EXPECT_TRUE(restarted_with.empty());
}

// No package request reaches the server, so these signature problems are caught before any
// download starts.
TEST_F(Install, SignaturesOfAnotherKeyAreRefusedBeforeTheDownload) {
  test::MinisignKey other = test::make_minisign_key(dir.path(), "other");
  const std::string release = test::fake_elf("release 0.6.0");
  const std::pair<std::string, std::string> cases[] = {
      {base::base64_encode(sign(release, other)), std::string(app_update::minisign::kUnexpectedKeyId)},
      {"%%%", std::string(app_update::kSignatureNotBase64)},
      {base::base64_encode("one line\n"), std::string(app_update::minisign::kInvalidEncoding)},
  };
  for (const auto& [signature, message] : cases) {
    publish("0.6.0", "release", release, signature);
    EXPECT_EQ(answer(), refused(message));
  }
  EXPECT_EQ(package_requests, 0);
  EXPECT_EQ(test::read_file(app), old_program);
}

TEST_F(Install, APackagePastTheLimitIsRefused) {
  const std::string release = test::fake_elf("release 0.6.0");
  publish_signed("0.6.0", release);
  // Worked numbers: a limit one byte under the package size is refused with that byte count.
  // Raising it to exactly the size lets the second attempt succeed, which also shows the refused
  // attempt left no guard taken.
  host.updater.max_package_bytes = release.size() - 1;
  EXPECT_EQ(answer(), refused("error reading response body for url (" + server.url("/packages/release") +
                              "): the response body exceeds the limit of " + std::to_string(release.size() - 1) +
                              " bytes"));
  EXPECT_EQ(test::read_file(app), old_program);
  host.updater.max_package_bytes = release.size();
  EXPECT_EQ(answer(), "restarted");
  EXPECT_EQ(test::read_file(app), release);
}

TEST_F(Install, UnreachableFeedAnswersWhatTheStatusSays) {
  server.stop();
  // curl names the time the attempt took; the rest must be the same.
  auto without_time = [](std::string text) {
    // Erases from " after " through the closing " ms", so "after 3 ms" and "after 5 ms" compare
    // equal. The end+3 covers the three characters of " ms".
    std::size_t at = text.find(" after ");
    std::size_t end = text.find(" ms", at);
    if (at != std::string::npos && end != std::string::npos) text.erase(at, end + 3 - at);
    return text;
  };
  auto status = app_update::status(host);
  ASSERT_EQ(status.kind, app_update::AppUpdateStatus::Kind::Unavailable);
  EXPECT_EQ(without_time(answer()), without_time(refused(status.message)));
}

TEST_F(Install, FailedRestartStillReportsTheInstalledVersion) {
  std::string release = test::fake_elf("release 0.6.0");
  publish_signed("0.6.0", release);
  restart_outcome = base::fail("No such file or directory");
  // The file is replaced before the restart is attempted, so a failed restart still returns
  // installed=true along with the restart's error text.
  auto result = app_update::install(host);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->message,
            "Version 0.6.0 is installed, but the application could not restart: No such file or directory. "
            "Close and reopen Vellmoor Plugins to use it.");
  EXPECT_EQ(test::read_file(app), release);
}

TEST_F(Install, SecondInstallWhileOneRunsIsTurnedAway) {
  std::string release = test::fake_elf("release 0.6.0");
  publish_signed("0.6.0", release);
  {
    std::lock_guard lock(mutex);
    // Set before the install starts, so its download is parked inside the package handler.
    hold_packages = true;
  }
  auto first = std::async(std::launch::async, [&] { return app_update::install(host); });
  {
    // Wait until the first call is downloading.
    std::unique_lock lock(mutex);
    // package_requests reaching 1 means the first install has passed its checks and is
    // downloading, holding the process-wide guard.
    ASSERT_TRUE(held_cv.wait_for(lock, std::chrono::seconds(20), [&] { return package_requests == 1; }));
  }
  EXPECT_EQ(answer(), refused(app_update::kInstallRunning));
  {
    std::lock_guard lock(mutex);
    hold_packages = false;
  }
  held_cv.notify_all();
  // Once released, the first install completes and restarts, and the count shows the turned-away
  // call never downloaded.
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(package_requests, 1);
  EXPECT_EQ(test::read_file(app), release);
}

TEST_F(Install, FinishedRefusalFreesTheNextCall) {
  // 0.5.0 equals the running version, so this install is refused. The next one succeeding shows a
  // finished refusal gives the guard back.
  publish_signed("0.5.0", test::fake_elf("same"));
  EXPECT_EQ(answer(), refused(app_update::kAlreadyCurrent));
  std::string release = test::fake_elf("release 0.6.0");
  publish_signed("0.6.0", release);
  EXPECT_EQ(answer(), "restarted");
}

}  // namespace
