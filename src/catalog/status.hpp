// What the page shows for each plugin: the facts about its bundle on disk,
// its status row, and the dashboard answer around the rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog.hpp"
#include "models/records.hpp"
#include "settings/enums.hpp"
#include "state/state.hpp"

namespace catalog {

struct InstallFacts {
  // The install record's version, else the bundle stamp's, else none.
  std::optional<std::string> installed_version;
  // The bundle path exists (symbolic links followed; any kind of file).
  bool bundle_exists = false;
  // An install record names the bundle, or the bundle carries a stamp.
  bool managed = false;
  friend bool operator==(const InstallFacts&, const InstallFacts&) = default;
};

// installPath joined with bundleName, both taken literally ("/" between them
// unless installPath ends in one; an absolute bundleName stands alone).
std::filesystem::path bundle_path(const models::PlatformPackage& package);

// The facts about `package`'s bundle for plugin `plugin_id`. Reads the file
// system; never fails.
InstallFacts install_facts(std::string_view plugin_id, const models::PlatformPackage& package,
                           const state::ManagedInstallState& records);

// One dashboard row. Addresses are copied as given (already resolved).
models::PluginStatus build_status(const models::CatalogEntry& entry, const models::PluginManifest& manifest,
                                  const models::PlatformPackage& package, const state::ManagedInstallState& records);

// The dashboard answer; the rows stay in the order given.
models::DashboardState dashboard_from(std::string_view catalog_url, settings::Channel channel,
                                      std::vector<models::PluginStatus> plugins, bool offline,
                                      std::optional<std::string> cached_at);

}  // namespace catalog
