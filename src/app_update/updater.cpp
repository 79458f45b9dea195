/*
 * Runs the update cycle from a fixed list of feed endpoints. check fetches the feed, compares its
 * version with the running one and returns an offer only when the feed's version is newer.
 * download first checks the offer's signer, then streams the package within the size limit and
 * returns the bytes only after their signature has been verified against the offered version.
 * install then replaces the AppImage. The same settings (public key, extra root certificates,
 * bundle type, limits) drive all three steps, and each call builds its own HTTP client.
 */
#include "app_update/updater.hpp"

#include <cstdlib>

#include "app_update/appimage.hpp"
#include "app_update/feed.hpp"
#include "app_update/url.hpp"
#include "app_update/verify.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"

namespace app_update {
namespace {

// A client for the feed (HTTPS only, redirects included) or for a package.
base::Result<net::Client> make_client(const UpdaterSettings& settings, std::uint64_t max_body_bytes,
                                      bool https_only) {
  // The client uses the system certificate store plus the PEM roots from the settings, and the
  // body limit depends on the use: the feed limit for check, the package limit for download.
  net::ClientOptions options;
  options.user_agent = std::string(UPDATER_USER_AGENT);
  options.trust = net::TrustSource::SystemStore;
  options.extra_roots_pem = settings.extra_roots_pem;
  options.max_body_bytes = max_body_bytes;
  options.https_only = https_only;
  return net::Client::build(std::move(options));
}

}  // namespace

std::optional<std::filesystem::path> running_appimage() {
  // The AppImage path comes from the APPIMAGE environment variable; an unset or empty variable
  // means the program is not running as an AppImage.
  const char* value = std::getenv("APPIMAGE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

base::Result<Updater> Updater::build(UpdaterSettings settings, std::vector<std::string> endpoints) {
  // Every endpoint must use https. An empty list passes here, and check then fails with
  // kNoValidRelease.
  for (const auto& endpoint : endpoints) {
    auto scheme = url_scheme(endpoint);
    if (!scheme || *scheme != "https") return base::fail(std::string(kInsecureEndpoint));
  }
  return Updater(std::move(settings), std::move(endpoints));
}

base::Result<std::optional<UpdateOffer>> Updater::check() const {
  net::Client client = TRY(make_client(settings_, MAX_FEED_BYTES, /*https_only=*/true));
  const net::Header headers[] = {{"Accept", "application/json"}};
  std::optional<base::Error> remembered;
  std::optional<FeedDocument> document;
  // Endpoints are tried in order, and the first one that yields a readable feed ends the search.
  for (const auto& endpoint : endpoints_) {
    auto response = client.get(endpoint, headers);
    if (!response) {
      // A feed that answers with an error status is passed over silently.
      if (!response.error().http_status()) remembered = std::move(response).error();
      continue;
    }
    // A 204 response means there is no update, and the search stops without trying the remaining
    // endpoints.
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) continue;
    auto value = json::parse(response->body);
    // A body that is not valid JSON fails the whole check at once, whereas valid JSON with bad
    // fields moves on to the next endpoint.
    if (!value) return std::unexpected(std::move(value).error().context("error decoding response body"));
    auto feed = read_feed(*value);
    if (!feed) {
      remembered = std::move(feed).error();
      continue;
    }
    document = std::move(*feed);
    break;
  }
  // Only the most recent remembered error is reported, because each new one overwrites the last.
  if (!document) return std::unexpected(remembered ? *remembered : base::Error(std::string(kNoValidRelease)));

  auto current = SemVer::parse(settings_.current_version);
  if (!current) return base::fail("The running version " + settings_.current_version + " is not a semantic version");
  // Only a strictly greater version is offered. Build metadata breaks ties, so 1.0.0+2 is offered
  // over a running 1.0.0+1.
  if (compare(document->version, *current) != std::strong_ordering::greater) return std::nullopt;
  // A feed that lacks every key for this platform gives an error, not "no update".
  FeedEntry entry = TRY(select_entry(*document, platform_keys(settings_.bundle_type)));
  return UpdateOffer{document->version.to_string(), document->notes, std::move(entry.url),
                     std::move(entry.signature)};
}

base::Result<std::string> Updater::download(
    const UpdateOffer& offer, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finish) const {
  // What can be checked without the package is checked first, so that a
  // package signed with another key is never fetched.
  TRY(check_update_signer(settings_.pubkey, offer.signature));
  // The package URL may use plain HTTP; the bytes are returned only after verify_update_signature
  // has accepted them.
  net::Client client = TRY(make_client(settings_, settings_.max_package_bytes, /*https_only=*/false));
  const net::Header headers[] = {{"Accept", "application/octet-stream"}};
  std::string bytes;
  std::optional<std::uint64_t> total;
  net::StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) -> base::Status {
    total = length;
    // The client refuses an announced length past the limit, so this one
    // fits: room for it at once instead of growing by doubling.
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    bytes.append(chunk);
    // Callers receive each chunk's size together with the announced total, which is nullopt when
    // the server sent no length, and add the sizes up themselves for progress.
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  };
  auto failed_status = [](long code) {
    return base::fail("`Download request failed with status: " + net::status_line(code) + "`");
  };
  auto status = client.get_stream(offer.url, headers, handlers);
  if (!status) {
    // HTTP error statuses reported by the client get the same message as a non-2xx status returned
    // below.
    if (auto code = status.error().http_status()) return failed_status(*code);
    return std::unexpected(std::move(status).error());
  }
  if (*status < 200 || *status > 299) return failed_status(*status);
  // on_finish runs before verification, so it marks the end of the transfer, not acceptance of the
  // package.
  if (on_finish) on_finish();
  TRY(verify_update_signature(settings_.pubkey, offer.signature, bytes, offer.version));
  return bytes;
}

base::Status Updater::install(std::string_view package) const {
  // Installing works only for the appimage bundle type and only with a known AppImage path.
  if (settings_.bundle_type != "appimage") return base::fail(std::string(kUnsupportedBundle));
  if (!settings_.appimage) return base::fail(std::string(kNotAnAppImage));
  return replace_appimage(*settings_.appimage, package);
}

}  // namespace app_update
