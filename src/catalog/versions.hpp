// A plugin's version list: the versions the page offers to install, each
// marked against the installed copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/catalog.hpp"
#include "models/records.hpp"

namespace catalog {

// The manifest's own version first (isCurrent), then its availableVersions
// except those spelled exactly like the current version, newest first (ties
// keep manifest order). Relations compare each version with `installed`.
std::vector<models::VersionOption> version_options(const models::PluginManifest& manifest,
                                                   const std::optional<std::string>& installed);

// The body of the "plugin_versions" command: the version list of the
// plugin's stable manifest, refused while only the catalog cache is
// available ("This version list is paused until the catalog loads"). The
// caller turns a failure into the error record with the label "versions".
base::Result<std::vector<models::VersionOption>> plugin_versions(std::string_view plugin_id);

}  // namespace catalog
