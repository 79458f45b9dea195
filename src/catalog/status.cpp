/*
 * Works out what the dashboard shows for one plugin from its package and the disk. bundle_path
 * locates the bundle. install_facts combines whether that path exists, a stamp read from the
 * bundle and the install records. build_status turns those facts and the manifest's fields into a
 * row with a state. dashboard_from wraps the rows with the host's app version, platform,
 * architecture and catalog address. Of these, only install_facts touches the file system.
 */
#include "catalog/status.hpp"

#include "catalog/fetch.hpp"
#include "catalog/version.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace catalog {

std::filesystem::path bundle_path(const models::PlatformPackage& package) {
  return std::filesystem::path(package.install_path) / package.bundle_name;
}

InstallFacts install_facts(std::string_view plugin_id, const models::PlatformPackage& package,
                           const state::ManagedInstallState& records) {
  const std::filesystem::path path = bundle_path(package);
  InstallFacts facts;
  facts.bundle_exists = platform::metadata_ok(path);
  const auto stamp = state::read_stamp(path);
  // Records are keyed by plugin id and bundle path together. The record's version takes priority
  // over the stamp's, and the stamp is used only when no record exists.
  const auto record = records.installs.find(state::install_key(plugin_id, path));
  if (record != records.installs.end()) facts.installed_version = record->second.installed_version;
  else if (stamp) facts.installed_version = stamp->installed_version;
  facts.managed = record != records.installs.end() || stamp.has_value();
  return facts;
}

models::PluginStatus build_status(const models::CatalogEntry& entry, const models::PluginManifest& manifest,
                                  const models::PlatformPackage& package, const state::ManagedInstallState& records) {
  const InstallFacts facts = install_facts(entry.plugin_id, package, records);
  models::PluginStatus row;
  row.plugin_id = entry.plugin_id;
  row.display_name = manifest.display_name;
  // The manifest's summary and icon are preferred. The index entry's values are used only when the
  // manifest has none.
  row.summary = manifest.summary ? manifest.summary : entry.summary;
  row.icon_url = manifest.icon_url ? manifest.icon_url : entry.icon_url;
  row.available_version = manifest.version;
  row.installed_version = facts.installed_version;
  row.release_notes_url = manifest.release_notes_url;
  row.release_notes = manifest.release_notes;
  row.installed = facts.bundle_exists;
  row.managed = facts.managed;
  row.state = models::PluginState::NotInstalled;
  // The state needs an existing bundle, a managed mark and a known version. For example, installed
  // "1.2" against available "1.2.0" parses to equal versions, giving UpToDate; installed 2.0
  // against 1.9 gives CatalogBehind. A bundle that is unmanaged, or managed without a version, is
  // Unmanaged. A missing bundle stays NotInstalled even when a record exists.
  if (facts.bundle_exists && facts.managed && facts.installed_version) {
    const auto order = compare_versions(*facts.installed_version, manifest.version);
    row.state = order < 0    ? models::PluginState::UpdateAvailable
                : order == 0 ? models::PluginState::UpToDate
                             : models::PluginState::CatalogBehind;
  } else if (facts.bundle_exists) {
    row.state = models::PluginState::Unmanaged;
  }
  // needs_update is derived only from the state, so it is true exactly for UpdateAvailable.
  row.needs_update = row.state == models::PluginState::UpdateAvailable;
  row.install_path = package.install_path;
  row.bundle_name = package.bundle_name;
  return row;
}

models::DashboardState dashboard_from(std::string_view catalog_url, settings::Channel channel,
                                      std::vector<models::PluginStatus> plugins, bool offline,
                                      std::optional<std::string> cached_at) {
  models::DashboardState out;
  out.manager.app_version = std::string(APP_VERSION);
  out.manager.platform = std::string(platform::HOST_PLATFORM);
  out.manager.arch = std::string(platform::HOST_ARCH);
  out.manager.catalog_url = std::string(catalog_url);
  out.catalog_source = std::string(catalog_url);
  out.channel = channel;
  out.plugins = std::move(plugins);
  out.catalog_offline = offline;
  out.catalog_cached_at = std::move(cached_at);
  return out;
}

}  // namespace catalog
