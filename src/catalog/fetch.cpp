/*
 * Holds the build-time identity constants and the shared steps of catalog work. These cover
 * picking the catalog address, building a client, fetching a document from the web or a local
 * file, choosing the channel's manifest, resolving addresses and choosing the host's package.
 */
#include "catalog/fetch.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

#ifndef VLR_APP_VERSION
#error "VLR_APP_VERSION must be defined by the build"
#endif
#ifndef VLR_DEFAULT_CATALOG_URL
#error "VLR_DEFAULT_CATALOG_URL must be defined by the build"
#endif

namespace catalog {

const std::string_view APP_VERSION = VLR_APP_VERSION;
// Built by string-literal concatenation, so VLR_APP_VERSION must expand to a literal.
const std::string_view USER_AGENT = "VellmoorPlugins/" VLR_APP_VERSION;
const std::string_view DEFAULT_CATALOG_URL = VLR_DEFAULT_CATALOG_URL;

std::string effective_catalog_url(const settings::Settings& settings) {
  // A stored address is ignored while developer mode is off.
  if (settings.developer_mode && settings.catalog_url) return *settings.catalog_url;
  return std::string(DEFAULT_CATALOG_URL);
}

base::Result<net::Client> build_client(std::uint64_t max_body_bytes) {
  net::ClientOptions options;
  options.user_agent = std::string(USER_AGENT);
  options.trust = net::TrustSource::BuiltInRoots;
  options.max_body_bytes = max_body_bytes;
  return net::Client::build(std::move(options));
}

const std::vector<net::Header>& catalog_request_headers() {
  // Built once on first call; initialising a function-local static is thread-safe.
  static const std::vector<net::Header> headers{{"cache-control", "no-cache"}};
  return headers;
}

base::Result<std::string> fetch_text(net::Client& client, std::string_view address) {
  if (is_web_address(address)) {
    // Client errors pass up without added context, unlike errors from the local-file branch.
    net::Response response = TRY(client.get(address, catalog_request_headers()));
    return std::move(response).text();
  }
  // The same size limit applies here, so a local catalog is bounded like a web one.
  auto text = platform::read_text_file(std::string(local_path_of(address)), MAX_DOCUMENT_BYTES);
  if (!text) return std::unexpected(std::move(text).error().context("Failed to read " + std::string(address)));
  return text;
}

models::CatalogEntry entry_for_channel(const models::CatalogEntry& entry, settings::Channel channel) {
  models::CatalogEntry out = entry;
  if (channel == settings::Channel::Beta) {
    // Example: on beta with a betaManifestUrl of "  ", manifestUrl stays; on stable,
    // betaManifestUrl is kept as it is.
    if (out.beta_manifest_url && !base::is_blank(*out.beta_manifest_url)) out.manifest_url = *out.beta_manifest_url;
    out.beta_manifest_url.reset();
  }
  return out;
}

void resolve_presentation(std::string_view catalog_url, std::string_view manifest_url, models::CatalogEntry& entry,
                          models::PluginManifest& manifest) {
  // The entry's icon comes from the index, so it resolves against the catalog address; the
  // manifest's fields resolve against the manifest's own address.
  if (entry.icon_url) entry.icon_url = resolve_url(catalog_url, *entry.icon_url);
  if (manifest.icon_url) manifest.icon_url = resolve_url(manifest_url, *manifest.icon_url);
  if (manifest.release_notes_url) manifest.release_notes_url = resolve_url(manifest_url, *manifest.release_notes_url);
}

void resolve_package_sources(models::PluginManifest& manifest, std::string_view manifest_url) {
  for (models::PlatformPackage& package : manifest.platforms)
    if (package.download_url) package.download_url = resolve_url(manifest_url, *package.download_url);
}

base::Result<models::PlatformPackage> select_package(const std::vector<models::PlatformPackage>& packages) {
  for (const models::PlatformPackage& package : packages)
    if (platform::package_matches_host(package.platform, package.arch)) return package;
  return base::fail("No package for " + std::string(platform::HOST_PLATFORM) + " " + std::string(platform::HOST_ARCH));
}

}  // namespace catalog
