/*
 * Builds a plugin's version picker. plugin_versions resolves the stable manifest live and refuses
 * a cached one. It then reads the install records to learn the installed version. version_options
 * lists the current version first and the other available versions after it, newest first. Each
 * option is tagged by how it relates to the installed version.
 */
#include "catalog/versions.hpp"

#include "catalog/fetch.hpp"
#include "catalog/resolve.hpp"
#include "catalog/status.hpp"
#include "catalog/version.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace catalog {

std::vector<models::VersionOption> version_options(const models::PluginManifest& manifest,
                                                   const std::optional<std::string>& installed) {
  std::vector<const models::AvailableVersion*> others;
  for (const models::AvailableVersion& item : manifest.available_versions)
    if (item.version != manifest.version) others.push_back(&item);
  // The comparator says a goes first when b compares lower, so newer items lead. The sort is
  // stable, so items that compare equal keep their manifest order.
  stable_sort_versions(others, [](const models::AvailableVersion* a, const models::AvailableVersion* b) {
    return compare_versions(b->version, a->version) < 0;  // newest first
  });

  const auto relation = [&](const std::string& version) {
    if (!installed) return models::VersionRelation::NotInstalled;
    // For example, option "1.2" with installed "1.2.0" compares equal and is marked Installed.
    const auto order = compare_versions(version, *installed);
    return order > 0 ? models::VersionRelation::Newer
           : order == 0 ? models::VersionRelation::Installed
                        : models::VersionRelation::Older;
  };

  std::vector<models::VersionOption> options;
  options.reserve(others.size() + 1);
  // Only the current version's option carries true.
  options.push_back({manifest.version, manifest.release_date, manifest.release_notes, true, relation(manifest.version)});
  for (const models::AvailableVersion* item : others)
    options.push_back({item->version, item->release_date, item->release_notes, false, relation(item->version)});
  return options;
}

base::Result<std::vector<models::VersionOption>> plugin_versions(std::string_view plugin_id) {
  const std::string catalog_url = effective_catalog_url(TRY(settings::load()));
  const std::filesystem::path cache_path = TRY(platform::app_data_dir()) / platform::CATALOG_CACHE_FILE;
  // Always the stable manifest: a chosen version is installed through it.
  ResolvedPlugin resolved = TRY(resolve_plugin_from(catalog_url, cache_path, settings::Channel::Stable, plugin_id));
  // A cached manifest is refused, because a version list built from it could be stale.
  if (resolved.from_cache) return std::unexpected(paused_until_catalog_loads("version list"));
  const state::ManagedInstallState records = TRY(state::load());
  const InstallFacts facts = install_facts(plugin_id, resolved.package, records);
  return version_options(resolved.manifest, facts.installed_version);
}

}  // namespace catalog
