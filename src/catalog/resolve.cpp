/*
 * Resolves one plugin into a manifest plus the package for this computer. The path is: fetch the
 * index, find the entry, adapt it to the channel, fetch the manifest, resolve its addresses
 * against the manifest's own address, then pick a package in finish. resolve_plugin_from falls
 * back to resolve_cached when the index or the manifest fetch fails, and the result is then marked
 * from_cache. The version path never uses the cache. Instead it checks that a listed version's
 * manifest names the requested plugin and version. Errors travel as base::Result values through
 * TRY and TRY_CTX.
 */
#include "catalog/resolve.hpp"

#include "base/stderr_line.hpp"
#include "base/text.hpp"
#include "catalog/cache.hpp"
#include "catalog/fetch.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace catalog {

namespace {

// This is a linear scan, so the first entry with a matching id wins, and it is returned as a copy.
base::Result<models::CatalogEntry> find_entry(const models::PluginCatalogIndex& index, std::string_view plugin_id) {
  for (const models::CatalogEntry& entry : index.plugins)
    if (entry.plugin_id == plugin_id) return entry;
  return base::fail("`" + std::string(plugin_id) + "` is not in the catalog");
}

// Addresses of a live manifest resolved against its own address.
void resolve_manifest_addresses(models::PluginManifest& manifest, std::string_view manifest_url) {
  // Relative icon and release-notes addresses are joined to manifest_url, not to the catalog
  // address. Only freshly fetched manifests pass through here; cached ones already hold resolved
  // addresses.
  if (manifest.icon_url) manifest.icon_url = resolve_url(manifest_url, *manifest.icon_url);
  if (manifest.release_notes_url) manifest.release_notes_url = resolve_url(manifest_url, *manifest.release_notes_url);
  resolve_package_sources(manifest, manifest_url);
}

// If no package fits this computer, select_package's error propagates. from_cache is stored
// exactly as given.
base::Result<ResolvedPlugin> finish(models::PluginManifest manifest, bool from_cache) {
  models::PlatformPackage package = TRY(select_package(manifest.platforms));
  return ResolvedPlugin{std::move(manifest), std::move(package), from_cache};
}

}  // namespace

base::Result<std::string> ResolvedPlugin::release_notes_target() const {
  // A release-notes address that is present but blank counts the same as a missing one.
  if (manifest.release_notes_url && !base::is_blank(*manifest.release_notes_url)) return *manifest.release_notes_url;
  return base::fail(manifest.display_name + " has no release notes.");
}

base::Error paused_until_catalog_loads(std::string_view what) {
  return base::Error("This " + std::string(what) + " is paused until the catalog loads");
}

base::Result<ResolvedPlugin> resolve_plugin(std::string_view plugin_id) {
  const settings::Settings stored = TRY(settings::load());
  // Failures to load the settings or to find the data directory return before any network request
  // is made.
  const std::filesystem::path cache_path = TRY(platform::app_data_dir()) / platform::CATALOG_CACHE_FILE;
  return resolve_plugin_from(effective_catalog_url(stored), cache_path, stored.channel, plugin_id);
}

base::Result<ResolvedPlugin> resolve_plugin_from(std::string_view catalog_url, const std::filesystem::path& cache_path,
                                                 settings::Channel channel, std::string_view plugin_id) {
  net::Client client = TRY_CTX(build_client(), "Failed to build the HTTP client");
  auto index = fetch_json<models::PluginCatalogIndex>(client, catalog_url);
  // Only a failed index fetch gets context naming the catalog address. That wrapped error is what
  // the caller sees if the cache cannot help.
  if (!index)
    return resolve_cached(cache_path, catalog_url, channel, plugin_id,
                          std::move(index).error().context("Failed to load the catalog index from " +
                                                           std::string(catalog_url)));
  // An id missing from a live index fails straight away through TRY; the cache is not consulted.
  const models::CatalogEntry entry = entry_for_channel(TRY(find_entry(*index, plugin_id)), channel);
  const std::string manifest_url = resolve_url(catalog_url, entry.manifest_url);
  auto manifest = fetch_json<models::PluginManifest>(client, manifest_url);
  // A failed manifest fetch goes to the cache with its error unwrapped, without added context.
  if (!manifest) return resolve_cached(cache_path, catalog_url, channel, plugin_id, std::move(manifest).error());
  resolve_manifest_addresses(*manifest, manifest_url);
  return finish(std::move(*manifest), false);
}

base::Result<ResolvedPlugin> resolve_cached(const std::filesystem::path& cache_path, std::string_view catalog_url,
                                            settings::Channel channel, std::string_view plugin_id,
                                            base::Error live_error) {
  // A failure to read the cache is only logged, and the caller receives the live error. An empty
  // result means no usable cache, which also returns the live error.
  auto cache = read_cache(cache_path, catalog_url, channel);
  if (!cache) {
    base::write_stderr_line("Could not read the catalog cache: " + cache.error().to_string());
    return std::unexpected(std::move(live_error));
  }
  if (!*cache) return std::unexpected(std::move(live_error));
  // The first cached plugin with a matching id is used. Its manifest is copied into finish with
  // from_cache set to true.
  for (const CachedCatalogPlugin& item : (*cache)->plugins) {
    if (item.entry.plugin_id != plugin_id) continue;
    // The cache holds the manifest with its addresses already resolved
    // against the manifest's address; resolving them again would join a
    // relative local address to its folder twice.
    return finish(item.manifest, true);
  }
  return std::unexpected(std::move(live_error));
}

base::Result<ResolvedPlugin> resolve_version(std::string_view plugin_id, std::string_view version) {
  const std::string catalog_url = effective_catalog_url(TRY(settings::load()));
  return resolve_version_from(catalog_url, plugin_id, version);
}

base::Result<ResolvedPlugin> resolve_version_from(std::string_view catalog_url, std::string_view plugin_id,
                                                  std::string_view version) {
  // Every fetch here fails outright, with context naming the address; there is no cache fallback.
  net::Client client = TRY_CTX(build_client(), "Failed to build the HTTP client");
  const auto index = TRY_CTX(fetch_json<models::PluginCatalogIndex>(client, catalog_url),
                             "Failed to load the catalog index from " + std::string(catalog_url));
  // Unlike the current-version path, the entry is used as the index lists it, without
  // entry_for_channel.
  const models::CatalogEntry entry = TRY(find_entry(index, plugin_id));
  const std::string manifest_url = resolve_url(catalog_url, entry.manifest_url);
  models::PluginManifest current = TRY_CTX(fetch_json<models::PluginManifest>(client, manifest_url),
                                           "Failed to load the manifest from " + manifest_url);
  // The comparison is exact text, so asking for "1.2" does not match a current version written
  // "1.2.0".
  if (current.version == version) {
    resolve_manifest_addresses(current, manifest_url);
    return finish(std::move(current), false);
  }
  const models::AvailableVersion* listed = nullptr;
  for (const models::AvailableVersion& item : current.available_versions) {
    if (item.version == version) {
      listed = &item;
      break;
    }
  }
  if (!listed) return base::fail(std::string(version) + " is not an available version of " + current.display_name);
  // A listed manifest address is resolved against the current manifest's address, not the
  // catalog's.
  const std::string version_url = resolve_url(manifest_url, listed->manifest_url);
  models::PluginManifest chosen =
      TRY_CTX(fetch_json<models::PluginManifest>(client, version_url),
              "Failed to load the manifest for " + std::string(version) + " from " + version_url);
  // For example, if the listing for 1.2.0 points to a manifest that says 1.3.0 or names another
  // plugin, the call fails instead of installing the wrong thing.
  if (chosen.plugin_id != plugin_id || chosen.version != listed->version)
    return base::fail("The manifest listed for " + std::string(version) + " describes " + chosen.plugin_id + " " +
                      chosen.version + " instead");
  // The chosen manifest's own addresses are resolved against its own address, version_url.
  resolve_manifest_addresses(chosen, version_url);
  return finish(std::move(chosen), false);
}

}  // namespace catalog
