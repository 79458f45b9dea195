// The dashboard: the body of the "dashboard_state" command. Loads the
// catalog live (the index, then every plugin's manifest at the same time),
// builds a status row per plugin, saves a complete catalog to the cache,
// answers from the cache (marked offline) when the live catalog cannot be
// used, and turns local icons into data addresses. A plugin whose manifest
// cannot be loaded is left out with a "Skipping catalog entry ..." line on
// standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "catalog/cache.hpp"
#include "models/catalog.hpp"
#include "models/records.hpp"
#include "models/ui_error.hpp"
#include "net/http_client.hpp"
#include "settings/enums.hpp"
#include "state/state.hpp"

namespace catalog {

// What a live load gathered, each list in catalog index order.
struct LiveCatalog {
  std::vector<models::PluginStatus> rows;
  std::vector<CachedCatalogPlugin> items;  // what the cache stores
  std::vector<std::string> failures;       // "pluginId: error chain"
};

// The "dashboard_state" command: the dashboard, or the error record (label
// "catalog") carrying the catalog address and channel of the settings when
// they can be read.
std::expected<models::DashboardState, models::UiError> dashboard_state();

// Reads the settings, the install records and the data directory, builds
// the client and runs load_dashboard.
base::Result<models::DashboardState> build_dashboard_state();

// Live load, cache write after a complete load, offline fallback, icons.
base::Result<models::DashboardState> load_dashboard(net::Client& client, std::string_view catalog_url,
                                                    settings::Channel channel,
                                                    const state::ManagedInstallState& records,
                                                    const std::filesystem::path& cache_path);

// The index and every manifest. Fails when the index cannot be loaded, or
// when it lists plugins and none of them could be loaded.
base::Result<LiveCatalog> fetch_live(net::Client& client, std::string_view catalog_url, settings::Channel channel,
                                     const state::ManagedInstallState& records);

// One job per entry, all run together (web manifests concurrently through
// the client); outcomes gathered in index order.
LiveCatalog load_catalog_plugins(net::Client& client, std::string_view catalog_url, settings::Channel channel,
                                 const std::vector<models::CatalogEntry>& entries,
                                 const state::ManagedInstallState& records);

// Rows rebuilt from the cache against the install records of this moment;
// entries without a package for this host are left out (with a line on
// standard error).
std::vector<models::PluginStatus> plugins_from_cache(const CatalogCacheFile& cache,
                                                     const state::ManagedInstallState& records);

// Each row's icon through present_icon, one after another.
std::vector<models::PluginStatus> present_plugins(std::vector<models::PluginStatus> plugins);

}  // namespace catalog
