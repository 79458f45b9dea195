// Resolving one plugin for an action: find it in the catalog index, load its
// manifest (the current one, or the one of a chosen version), make the
// manifest's addresses absolute and pick the package for this computer. When
// the catalog cannot be reached, the current version falls back to the
// catalog cache and says so (`from_cache`); callers decide whether they
// accept that (installs and the version list refuse it with
// paused_until_catalog_loads, adoption, removal and release notes accept it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/catalog.hpp"
#include "settings/enums.hpp"

namespace catalog {

struct ResolvedPlugin {
  // Icon and release-notes addresses resolved; package download addresses
  // resolved too (from the cache: as the dashboard stored them, resolved).
  models::PluginManifest manifest;
  // The first package of the manifest that fits this computer.
  models::PlatformPackage package;
  bool from_cache = false;

  // The release notes address when the manifest has a non-blank one, else
  // the error displayName + " has no release notes.".
  base::Result<std::string> release_notes_target() const;
};

// Reads the settings (catalog address, channel) and the data directory, then
// resolve_plugin_from. Their failures come back unchanged.
base::Result<ResolvedPlugin> resolve_plugin(std::string_view plugin_id);

// The current manifest of `plugin_id` for `channel`, falling back to the
// cache when the index or the manifest cannot be loaded.
base::Result<ResolvedPlugin> resolve_plugin_from(std::string_view catalog_url, const std::filesystem::path& cache_path,
                                                 settings::Channel channel, std::string_view plugin_id);

// The plugin from the catalog cache; `live_error` is returned whenever the
// cache cannot help (no usable cache, plugin not in it).
base::Result<ResolvedPlugin> resolve_cached(const std::filesystem::path& cache_path, std::string_view catalog_url,
                                            settings::Channel channel, std::string_view plugin_id,
                                            base::Error live_error);

// Reads the settings, then resolve_version_from. Never uses the cache.
base::Result<ResolvedPlugin> resolve_version(std::string_view plugin_id, std::string_view version);

// The manifest of a chosen version, looked up through the stable manifest:
// the current manifest when its version is the one asked for, else the
// manifest listed for it under availableVersions.
base::Result<ResolvedPlugin> resolve_version_from(std::string_view catalog_url, std::string_view plugin_id,
                                                  std::string_view version);

// "This " + what + " is paused until the catalog loads".
base::Error paused_until_catalog_loads(std::string_view what);

}  // namespace catalog
