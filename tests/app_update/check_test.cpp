// The update check against loopback feeds: every outcome the page can see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app_update/app_update.hpp"
#include "app_update/tools.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using app_update::AppUpdateStatus;

// Every fixture and PlainFeed registers its feed handler on this path, and host.feed_url is built
// from the same path, so the updater's request reaches that handler.
constexpr const char* kFeedPath = "/updates/latest.json";
// The text the updater gives when a newer release names none of the platform keys an appimage
// build looks for; the keys appear in the order they are tried, the appimage key first.
constexpr const char* kFallbackText =
    "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
    "`platforms` object";

// The signature is only a fixed placeholder, because the check itself accepts any value for it;
// the OutcomeTable cases with "s" reach "available" the same way.
std::string entry(const std::string& url) { return R"({"url": ")" + url + R"(", "signature": "c2ln"})"; }

// A feed offering a plain-HTTP package, served over plain HTTP on a loopback
// port of its own; counts the requests that reach it.
struct PlainFeed {
  // The handler answers with a version far above 0.5.0, so a request that got through would be
  // obvious. The tests instead expect the counter to stay at zero, which shows the refusal came
  // before any connection.
  PlainFeed() {
    server.http().Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(R"({"version": "9.0.0", "url": "http://127.0.0.1/x", "signature": "s"})", "application/json");
    });
    server.start();
  }
  std::string url() const { return server.url(kFeedPath); }

  // Atomic because the server thread increments it while the test thread reads it without a lock.
  std::atomic<int> requests = 0;
  // Built without TLS files, so unlike the fixture's server it answers plain HTTP.
  test::LoopbackServer server;
};

// An HTTPS feed on 127.0.0.1 signed by a test authority that the updater
// trusts besides the system store.
class FeedCheck : public ::testing::Test {
 protected:
  // Clearing every proxy variable in both spellings keeps the updater's requests going straight to
  // 127.0.0.1.
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      env.unset(name);
    // Runs on the server thread, so it reads the served answer and records the last request's
    // Accept and User-Agent under the mutex. serve() can then change the answer between checks
    // while OutcomeTable reads the headers afterwards.
    server.http().Get(kFeedPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      accept = req.get_header_value("Accept");
      user_agent = req.get_header_value("User-Agent");
      res.status = feed_status;
      res.set_content(feed_body, "application/json");
    });
    server.start();
    // The address is the HTTPS loopback one. extra_roots_pem makes the test authority trusted
    // alongside the system store, so the certificate check passes.
    host.feed_url = server.url(kFeedPath);
    host.updater.current_version = "0.5.0";
    host.updater.bundle_type = "appimage";
    host.updater.extra_roots_pem = ca.ca_pem;
  }

  // Sets the status and body for every following request, until the next call.
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex);
    feed_status = status;
    feed_body = std::move(body);
  }
  // The status serialized exactly as the page would receive it through the bridge.
  std::string status_json() { return json::to_string(app_update::status(host)); }

  test::ScopedEnv env;
  test::TempDir dir;
  // Members initialize in declaration order. dir must therefore exist before the authority writes
  // its files into it, and ca before server takes its certificate.
  test::TestCa ca = test::make_test_ca(dir.path());
  test::LoopbackServer server{ca.server};
  app_update::Host host;

  std::mutex mutex;
  // Until serve() is called, the feed answers 200 with an empty body.
  int feed_status = 200;
  std::string feed_body;
  // Plain int, guarded by mutex like the other recorded values.
  int requests = 0;
  std::string accept, user_agent;
};

TEST_F(FeedCheck, OutcomeTable) {
  const std::string url = "https://127.0.0.1/pkg.AppImage";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // the status as the page receives it
  };
  // Some outcomes here are not obvious. A 204 means up to date even with a body, and build
  // metadata alone counts as newer while a pre-release of 0.5.0 does not. Version comparison comes
  // before platform choice: the same foreign-only platforms give an error when newer but
  // "upToDate" when not. One malformed entry for any platform fails the whole feed.
  const Case cases[] = {
      {"no content", 204, R"({"version": "9.0.0"})", R"({"status":"upToDate"})"},
      {"not found", 404, "", R"({"status":"unavailable","message":"Could not fetch a valid release JSON from the remote"})"},
      {"server error", 500, "", R"({"status":"unavailable","message":"Could not fetch a valid release JSON from the remote"})"},
      {"equal version", 200, R"({"version": "0.5.0", "url": ")" + url + R"(", "signature": "s"})", R"({"status":"upToDate"})"},
      {"lower version", 200, R"({"version": "0.4.9", "url": ")" + url + R"(", "signature": "s"})", R"({"status":"upToDate"})"},
      {"pre-release of the running version", 200, R"({"version": "0.5.0-beta.1", "url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"upToDate"})"},
      {"newer with a v prefix", 200,
       R"({"version": "v0.6.0", "notes": "Faster \"lists\"", "pub_date": "2026-01-15T10:00:00Z", "platforms": {"linux-x86_64-appimage": )" + entry(url) + "}}",
       R"({"status":"available","version":"0.6.0","notes":"Faster \"lists\""})"},
      {"only build metadata newer", 200, R"({"version": "0.5.0+2", "url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"available","version":"0.5.0+2","notes":null})"},
      {"version under the key name", 200, R"({"name": "0.7.0", "url": ")" + url + R"(", "signature": "s", "extra": [1, {}]})",
       R"({"status":"available","version":"0.7.0","notes":null})"},
      {"without notes", 200, R"({"version": "0.6.0", "platforms": {"linux-x86_64": )" + entry(url) + "}}",
       R"({"status":"available","version":"0.6.0","notes":null})"},
      {"newer, only another system", 200, R"({"version": "0.6.0", "platforms": {"windows-x86_64": )" + entry(url) + "}}",
       std::string(R"({"status":"unavailable","message":")") + json::to_string(std::string(kFallbackText)).substr(1) + "}"},
      {"not newer, only another system", 200, R"({"version": "0.5.0", "platforms": {"windows-x86_64": )" + entry(url) + "}}",
       R"({"status":"upToDate"})"},
      {"bad entry for another platform", 200,
       R"({"version": "0.6.0", "platforms": {"linux-x86_64": )" + entry(url) + R"(, "darwin-aarch64": {"url": ")" + url + R"("}}})",
       R"({"status":"unavailable","message":"missing field `signature`"})"},
      {"entry with an invalid url", 200,
       R"({"version": "0.6.0", "platforms": {"darwin-aarch64": {"url": "not a url", "signature": "s"}}})",
       R"({"status":"unavailable","message":"invalid value: string \"not a url\", expected a valid URL"})"},
      {"no platforms and no url", 200, R"({"version": "0.6.0", "signature": "s"})",
       R"({"status":"unavailable","message":"the `url` field was not set on the updater response"})"},
      {"no platforms and no signature", 200, R"({"version": "0.6.0", "url": ")" + url + R"("})",
       R"({"status":"unavailable","message":"the `signature` field was not set on the updater response"})"},
      {"version without a patch part", 200, R"({"version": "0.6", "url": ")" + url + R"(", "signature": "s"})",
       R"j({"status":"unavailable","message":"invalid value: string \"0.6\", expected a semantic version (major.minor.patch)"})j"},
      {"no version", 200, R"({"url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"unavailable","message":"missing field `version`"})"},
      {"version and name", 200, R"({"version": "0.6.0", "name": "0.6.0", "url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"unavailable","message":"duplicate field `version`"})"},
      {"publication date not RFC 3339", 200, R"({"version": "0.6.0", "pub_date": "2026-02-30T10:00:00Z", "url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"unavailable","message":"invalid value: string \"2026-02-30T10:00:00Z\", expected an RFC 3339 date and time"})"},
      {"notes of the wrong type", 200, R"({"version": "0.6.0", "notes": 5, "url": ")" + url + R"(", "signature": "s"})",
       R"({"status":"unavailable","message":"invalid type: integer `5`, expected a string"})"},
      {"not an object", 200, R"(["0.6.0"])",
       R"({"status":"unavailable","message":"invalid type: sequence, expected struct RemoteRelease"})"},
  };
  // Each case sends exactly one check, so the request count at the end equals the number of cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body);
    EXPECT_EQ(status_json(), c.expected);
  }
  std::lock_guard lock(mutex);
  // Equal counts also show that the 404 and 500 cases were tried once and never retried.
  EXPECT_EQ(requests, int(std::size(cases)));
  // These hold the headers of the last case only; every check is expected to send the same ones.
  EXPECT_EQ(accept, "application/json");
  EXPECT_EQ(user_agent, app_update::UPDATER_USER_AGENT);
}

// Only the start of the decoder's message is pinned; the rest is left to the JSON reader.
TEST_F(FeedCheck, BodyThatIsNotJsonEndsTheCheckWithTheDecodingError) {
  serve(200, "<html>maintenance</html>");
  auto status = app_update::status(host);
  EXPECT_EQ(status.kind, AppUpdateStatus::Kind::Unavailable);
  EXPECT_THAT(status.message, StartsWith("error decoding response body: expected value at line 1 column 1"));
}

// Worked numbers: notes is MAX_FEED_BYTES − head.size() − 2 bytes long, the 2 being the closing
// quote and brace. The first body is therefore exactly MAX_FEED_BYTES and is read whole. The
// second adds one 'n', reaching MAX_FEED_BYTES + 1, and is refused.
TEST_F(FeedCheck, FeedsAreReadUpToTheLimitAndNoFurther) {
  // A feed whose notes bring it to the limit exactly, and one byte more.
  const std::string head = R"({"version": "9.0.0", "url": "https://127.0.0.1/x", "signature": "s", "notes": ")";
  const std::string notes(app_update::MAX_FEED_BYTES - head.size() - 2, 'n');
  serve(200, head + notes + "\"}");
  auto full = app_update::status(host);
  ASSERT_EQ(full.kind, AppUpdateStatus::Kind::Available) << full.message;
  EXPECT_EQ(full.notes, notes);

  serve(200, head + notes + "n\"}");
  EXPECT_EQ(app_update::status(host).message,
            "error reading response body for url (" + host.feed_url + "): the response body exceeds the limit of 1 MiB");
}

// The plain feed's count stays at zero, so the target's scheme is judged before the redirect is
// followed. The relative redirect to kFeedPath stays on the HTTPS server and is followed normally.
TEST_F(FeedCheck, RedirectsAreFollowedOnlyToHttps) {
  serve(200, R"({"version": "9.0.0", "url": "https://127.0.0.1/x", "signature": "s"})");
  PlainFeed plain;
  const std::string insecure = plain.url();
  server.http().Get("/to-plain.json", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(insecure); });
  server.http().Get("/to-secure.json", [](const httplib::Request&, httplib::Response& res) { res.set_redirect(kFeedPath); });

  host.feed_url = server.url("/to-plain.json");
  EXPECT_EQ(app_update::status(host).message,
            "error sending request for url (" + host.feed_url + "): redirect to an insecure address: " + insecure);
  EXPECT_EQ(plain.requests, 0);

  host.feed_url = server.url("/to-secure.json");
  EXPECT_EQ(app_update::status(host).kind, AppUpdateStatus::Kind::Available);
}

TEST_F(FeedCheck, OfferCarriesThePreferredPlatformEntry) {
  auto offered_url = [&](const std::string& platforms) {
    serve(200, R"({"version": "1.0.0", "platforms": )" + platforms + "}");
    auto result = app_update::fetch_update(host);
    // Returns the offered package URL, or the error prefixed so it can never be mistaken for a
    // URL.
    return result.kind == app_update::CheckResult::Kind::Offer ? result.offer->url : "error: " + result.error;
  };
  // The plain key is listed first in the object, yet the appimage entry wins: preference comes
  // from the bundle type, not from order in the feed.
  EXPECT_EQ(offered_url(R"({"linux-x86_64": )" + entry("https://a.invalid/plain") + R"(, "linux-x86_64-appimage": )" +
                        entry("https://a.invalid/appimage") + "}"),
            "https://a.invalid/appimage");
  EXPECT_EQ(offered_url(R"({"linux-x86_64": )" + entry("https://a.invalid/plain") + "}"), "https://a.invalid/plain");

  // A build of unknown kind looks only at the plain key.
  host.updater.bundle_type = "unknown";
  // The only entry is under the appimage key, which an unknown build never consults, so the check
  // fails with the shorter fallback list.
  serve(200, R"({"version": "1.0.0", "platforms": {"linux-x86_64-appimage": )" + entry("https://a.invalid/x") + "}}");
  auto result = app_update::fetch_update(host);
  EXPECT_EQ(result.error,
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
}

// Each of these values counts as blank, and the request counter proves no request is made for any
// of them.
TEST_F(FeedCheck, BlankFeedIsNotConfiguredAndAsksNothing) {
  for (const char* blank : {"", " \t\n", "\xe2\x80\x83"}) {
    host.feed_url = blank;
    EXPECT_EQ(status_json(), R"({"status":"notConfigured"})");
  }
  EXPECT_EQ(requests, 0);
}

// A plain-HTTP feed is refused before connecting. An address that does not parse gets a different,
// non-empty message rather than the insecure-endpoint text.
TEST_F(FeedCheck, PlainHttpFeedIsRefusedBeforeAnyRequest) {
  PlainFeed plain;
  host.feed_url = plain.url();
  EXPECT_EQ(status_json(),
            R"({"status":"unavailable","message":"The configured updater endpoint must use a secure protocol like `https`."})");
  EXPECT_EQ(plain.requests, 0);

  host.feed_url = "not a url";
  auto status = app_update::status(host);
  EXPECT_EQ(status.kind, AppUpdateStatus::Kind::Unavailable);
  EXPECT_FALSE(status.message.empty());
  EXPECT_NE(status.message, app_update::kInsecureEndpoint);
}

TEST_F(FeedCheck, ServersThatCannotBeTrustedAreRefused) {
  serve(200, R"({"version": "9.0.0", "url": "https://127.0.0.1/x", "signature": "s"})");
  // The feed's certificate comes from an authority the updater does not know.
  test::TempDir other_dir;
  // Swapping in an unrelated test authority leaves the feed's certificate unverifiable, so the
  // connection fails.
  host.updater.extra_roots_pem = test::make_test_ca(other_dir.path()).ca_pem;
  auto status = app_update::status(host);
  EXPECT_EQ(status.kind, AppUpdateStatus::Kind::Unavailable);
  EXPECT_THAT(status.message, StartsWith("error sending request for url (" + host.feed_url + "): error trying to connect"));

  // A trusted authority, but a certificate for another host name.
  std::filesystem::path cert, key;
  std::string name_ca = test::make_ca_for_name(other_dir.path(), "elsewhere.invalid", cert, key);
  test::LoopbackServer misnamed(test::TlsFiles{cert.string(), key.string()});
  misnamed.http().Get(kFeedPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "9.0.0", "url": "https://127.0.0.1/x", "signature": "s"})", "application/json");
  });
  misnamed.start();
  host.feed_url = misnamed.url(kFeedPath);
  host.updater.extra_roots_pem = name_ca;
  status = app_update::status(host);
  EXPECT_EQ(status.kind, AppUpdateStatus::Kind::Unavailable);
  EXPECT_THAT(status.message, HasSubstr("error trying to connect"));

  // The same authority serving the right name is accepted: the refusal
  // above is about the name.
  host.updater.extra_roots_pem = ca.ca_pem;
  // Restoring both the feed address and the original authority shows the certificate is accepted
  // again.
  host.feed_url = server.url(kFeedPath);
  EXPECT_EQ(app_update::status(host).kind, AppUpdateStatus::Kind::Available);
}

TEST_F(FeedCheck, UnreachableFeedGivesTheClientsText) {
  // With the server stopped, the connection fails. Only the prefix is pinned, because the client's
  // own text follows it.
  server.stop();
  auto status = app_update::status(host);
  EXPECT_EQ(status.kind, AppUpdateStatus::Kind::Unavailable);
  EXPECT_THAT(status.message, StartsWith("error sending request for url (" + host.feed_url + "): "));
}

// A default-constructed status is notConfigured, and each kind serializes only its own fields:
// "available" carries no message, "unavailable" no version or notes.
TEST(AppUpdateRecords, JsonForms) {
  AppUpdateStatus s;
  EXPECT_EQ(json::to_string(s), R"({"status":"notConfigured"})");
  s.kind = AppUpdateStatus::Kind::UpToDate;
  EXPECT_EQ(json::to_string(s), R"({"status":"upToDate"})");
  s = {AppUpdateStatus::Kind::Available, "0.6.0", "notes", ""};
  EXPECT_EQ(json::to_string(s), R"({"status":"available","version":"0.6.0","notes":"notes"})");
  s = {AppUpdateStatus::Kind::Unavailable, "", std::nullopt, "no network"};
  EXPECT_EQ(json::to_string(s), R"({"status":"unavailable","message":"no network"})");
  EXPECT_EQ(json::to_string(app_update::AppUpdateInstallResult{false, "This version is already current."}),
            R"({"installed":false,"message":"This version is already current."})");
}

// Checks the built-in feed address's scheme, ending path and fixed length.
TEST(FeedAddress, IsTheDownloadHostsFeedOverHttps) {
  EXPECT_EQ(app_update::UPDATE_FEED_URL.size(), 53u);
  EXPECT_TRUE(app_update::UPDATE_FEED_URL.starts_with("https://"));
  EXPECT_TRUE(app_update::UPDATE_FEED_URL.ends_with("/updates/latest.json"));
}

}  // namespace
