// The mechanics under every catalog operation: the catalog address in force,
// the HTTP client an operation builds for itself, fetching one catalog
// document, the channel's manifest, address resolution inside documents and
// the package that fits this computer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "catalog/address.hpp"
#include "json/json.hpp"
#include "models/catalog.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "settings/settings.hpp"

namespace catalog {

// The application version, "VellmoorPlugins/" + that version, and the
// built-in catalog index address ("https://" + the download host +
// "/catalog/index.json"), all fixed at build time.
extern const std::string_view APP_VERSION;
extern const std::string_view USER_AGENT;
extern const std::string_view DEFAULT_CATALOG_URL;

// The settings' catalogUrl while developer mode is on and one is stored,
// else DEFAULT_CATALOG_URL. Taken as stored, untrimmed.
std::string effective_catalog_url(const settings::Settings& settings);

// The most bytes a catalog document (index or manifest) may have, over the
// network or from a local file: catalogs of hundreds of plugins take tens of
// KiB, so this is far beyond any real one while bounding what a broken or
// hostile catalog can make the program hold in memory.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = std::uint64_t{32} << 20;

// A client for one catalog or package operation: USER_AGENT, the built-in
// root certificates, bodies of at most `max_body_bytes` (catalog documents
// by default; the package download passes its own limit). Callers add their
// own context to a failure.
base::Result<net::Client> build_client(std::uint64_t max_body_bytes = MAX_DOCUMENT_BYTES);

// The header every catalog document request sends ("cache-control: no-cache").
const std::vector<net::Header>& catalog_request_headers();

// The text of a catalog document. Web addresses: GET with
// catalog_request_headers() through `client` (from build_client(), which
// bounds the body to MAX_DOCUMENT_BYTES); transport, status and size errors
// come back as the client reports them; the body is decoded as UTF-8 with
// invalid bytes replaced. Other addresses name a local file (after a leading
// "file://") of at most MAX_DOCUMENT_BYTES, which must be UTF-8: "Failed to
// read " + address over the system's error or the size error.
base::Result<std::string> fetch_text(net::Client& client, std::string_view address);

// Parses a fetched document: "Failed to parse JSON from " + address over the
// reader's error.
template <class T>
base::Result<T> parse_document(std::string_view text, std::string_view address) {
  auto parsed = json::from_str<T>(text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("Failed to parse JSON from " + std::string(address)));
  return parsed;
}

// One catalog document (models::PluginCatalogIndex or models::PluginManifest)
// from a web address, a "file://" address or a local path.
template <class T>
base::Result<T> fetch_json(net::Client& client, std::string_view address) {
  std::string text = TRY(fetch_text(client, address));
  return parse_document<T>(text, address);
}

// A copy of the entry for the channel: on beta a non-blank betaManifestUrl
// becomes manifestUrl; on beta the copy never carries betaManifestUrl.
models::CatalogEntry entry_for_channel(const models::CatalogEntry& entry, settings::Channel channel);

// Resolves, when present, the entry's iconUrl against the catalog address
// and the manifest's iconUrl and releaseNotesUrl against the manifest address.
void resolve_presentation(std::string_view catalog_url, std::string_view manifest_url, models::CatalogEntry& entry,
                          models::PluginManifest& manifest);

// Resolves every package's downloadUrl against the manifest address.
void resolve_package_sources(models::PluginManifest& manifest, std::string_view manifest_url);

// The first package meant for this host, or "No package for linux x86_64".
base::Result<models::PlatformPackage> select_package(const std::vector<models::PlatformPackage>& packages);

}  // namespace catalog
