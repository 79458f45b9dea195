// A whole update: a real program is signed, offered by a loopback feed,
// installed over a temporary AppImage and started in its place.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app_update/app_update.hpp"
#include "app_update/minisign.hpp"
#include "app_update/tools.hpp"
#include "base/base64.hpp"
#include "config/build_info.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

// `environ` is handed to posix_spawn so the started program inherits this process's environment,
// including the marker path the test sets below.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts `program` and waits for it, as the shell's restart starts the new
// instance.
base::Status start_and_wait(const fs::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, so rc itself is turned
  // into the message text.
  if (int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return base::fail(std::generic_category().message(rc));
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal counts as failure, and so does any non-zero exit, so the restart step
  // reports whether the new program ran to a clean end.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("the new program failed");
  return {};
}

TEST(WholeUpdate, InstalledReleaseStartsInPlaceOfTheOldOne) {
  test::ScopedEnv env;
  // The proxy variables, in both cases, are unset so that no proxy setting inherited from the
  // environment can route the requests meant for the loopback server elsewhere.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    env.unset(name);
  test::TempDir dir;
  // The released program, started in place of the old one, is expected to write its text to this
  // file; the last checks read it back.
  env.set("VLR_RELEASE_MARKER", (dir / "marker").string());

  test::TestCa ca = test::make_test_ca(dir.path());
  test::MinisignKey key = test::make_minisign_key(dir.path(), "release");
  std::string release = test::read_file(VLR_FAKE_RELEASE);
  ASSERT_FALSE(release.empty());
  fs::path signed_file = dir / "Vellmoor_Plugins-0.6.0.AppImage";
  test::write_file(signed_file, release);
  // The trusted comment carries version:0.6.0, the same version the feed announces, since
  // verification refuses a signed version that differs from the announced one.
  std::string signature = test::minisign_sign(key, signed_file, "timestamp:1\tfile:Vellmoor_Plugins-0.6.0.AppImage\tversion:0.6.0");

  test::LoopbackServer server(ca.server);
  server.http().Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "0.6.0", "notes": "New", "pub_date": "2026-03-01T08:00:00Z", "platforms": {)"
                    R"("linux-x86_64-appimage": {"url": ")" + server.url("/download/app") + R"(", "signature": ")" +
                        base::base64_encode(signature) + R"("}}})",
                    "application/json");
  });
  server.http().Get("/download/app", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/octet-stream");
  });
  server.start();

  fs::path appimage = dir / "Applications" / "Vellmoor_Plugins.AppImage";
  test::write_file(appimage, test::fake_elf("release 0.5.0"));
  // The old AppImage is made executable, with its payload naming version 0.5.0, so that the
  // replaced file can later be told apart by its bytes.
  fs::permissions(appimage, fs::perms(0755), fs::perm_options::replace);

  app_update::Host host;
  host.feed_url = server.url("/updates/latest.json");
  // The public key is given in Base64, as the build setting holds it, and the running version
  // 0.5.0 is below the feed's 0.6.0, so an update is due.
  host.updater = {key.public_base64(), "0.5.0", "appimage", appimage, ca.ca_pem};
  // restart is start_and_wait, so the new program is run and awaited during the install, and its
  // marker file exists by the time install returns.
  host.restart = start_and_wait;

  auto status = app_update::status(host);
  EXPECT_EQ(json::to_string(status), R"({"status":"available","version":"0.6.0","notes":"New"})");
  // An empty optional from install means the whole update, restart included, succeeded.
  EXPECT_EQ(app_update::install(host), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "marker"), "release 0.6.0");
  // The file at the old path now holds the downloaded release bytes exactly.
  EXPECT_EQ(test::read_file(appimage), release);
}

TEST(BuildSettings, UpdateKeyIsAMinisignPublicKey) {
  EXPECT_EQ(config::UPDATE_PUBKEY.size(), 152u);
  auto text = base::base64_decode(config::UPDATE_PUBKEY);
  ASSERT_TRUE(text);
  auto key = app_update::minisign::decode_public_key(*text);
  // The build's key must decode from Base64 into a text the minisign key parser accepts; on
  // failure the parser's error text is printed.
  EXPECT_TRUE(key) << key.error().to_string();
}

}  // namespace
