// Plugin actions: install, update, reinstall and downgrade through the
// install pipeline; adopt and uninstall; and the entry that runs any of them
// for the page command "apply_plugin_action" and records the outcome in the
// activity log.
//
// Every action blocks the calling (worker) thread until it ends: network
// transfers, file work, the administrator prompt and the progress pace all
// run on it. Progress goes to `sink` as "plugin-progress" events.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "installer/progress.hpp"
#include "models/catalog.hpp"
#include "models/records.hpp"
#include "state/state.hpp"

namespace installer {

// The body of "apply_plugin_action": runs `action` ("install", "update",
// "reinstall", "downgrade" with an optional version; "adopt", "uninstall"
// ignore it; any other word fails with "Unknown action `<word>`"), records
// the outcome in the activity log, then returns it. The caller turns a
// failure into the page's error record with the context label
// "plugin_action". The end of the program waits for it, from its start to
// the record of its outcome (base::ExitGuard): an action cut off would leave
// its staging and working folders behind, and no record. Once its
// administrator step has begun, it waits without limit (elevation::linux).
base::Result<models::PluginOperationResult> apply_plugin_action(ProgressSink& sink, std::string_view plugin_id,
                                                                std::string_view action,
                                                                const std::optional<std::string>& version);

// Installs the catalog's current version (or `version`) of the plugin:
// resolve, check the version direction and the running hosts, stage,
// place as administrator, record.
base::Result<models::PluginOperationResult> install(ProgressSink& sink, std::string_view plugin_id,
                                                    std::string_view action,
                                                    const std::optional<std::string>& version);

// Takes over a bundle that is installed but not managed by this app.
base::Result<models::PluginOperationResult> adopt(ProgressSink& sink, std::string_view plugin_id);

// Removes a bundle this app manages and forgets its record.
base::Result<models::PluginOperationResult> uninstall(ProgressSink& sink, std::string_view plugin_id);

// The bundle path when a bundle exists there that carries no stamp, has no
// record under the plugin's install key and passes verify_bundle.
base::Result<std::filesystem::path> require_unmanaged_bundle(std::string_view plugin_id,
                                                             std::string_view display_name,
                                                             const models::PlatformPackage& package,
                                                             const state::ManagedInstallState& state);

// Brings the package into `staging_dir` and returns the staged bundle
// folder (staging_dir / bundleName): a "bundleDir" package is checked and
// copied; an archive is fetched, its checksum checked, unpacked, its bundle
// found and checked.
base::Result<std::filesystem::path> stage(const models::PlatformPackage& package,
                                          const std::filesystem::path& staging_dir, Progress& progress);

// Stores the install record of the bundle `install_folder`/bundleName under
// the plugin's install key (replacing one stored there).
base::Status record_install(std::string_view plugin_id, std::string_view version,
                            const models::PlatformPackage& package, const std::filesystem::path& install_folder);

// "<name> updated to <v>." / "<name> downgraded to <v>." /
// "<name> <v> reinstalled." / "<name> <v> installed."
std::string success_message(std::string_view action, std::string_view display_name, std::string_view version);

// Refuses a package whose bundle name or install folder is unsafe to hand to
// the privileged copy and removal (see elevation::bundle_location_problem),
// naming the plugin and the value. Enough for adopting, which only reads the
// bundle and records it.
base::Status check_package_location(std::string_view display_name, const models::PlatformPackage& package);

// check_package_location, and also refuses a location that another account
// could change while the privileged copy or removal works in it (see
// elevation::location_access_problem): "The install folder of <name> is not
// safe to change as administrator: <why and how to fix it>". Installs and
// removals call it first, before the administrator prompt.
base::Status check_privileged_location(std::string_view display_name, const models::PlatformPackage& package);

}  // namespace installer
