/*
 * Runs the adopt and uninstall actions and dispatches every plugin action by name, recording each
 * outcome in the activity log. Both actions resolve the plugin through resolve_safely, which
 * rejects the catalog's location before any bundle is touched. Both decide whether a bundle is
 * managed through managed_by_app, which accepts either a stamp in the bundle or a record under the
 * install key. Adopt only reads the bundle and records it. Uninstall checks the running hosts,
 * asks for administrator rights, then forgets the record through a locked update.
 * apply_plugin_action turns a thrown std::exception into a failure, so that exception is recorded
 * like any other outcome.
 */
#include <exception>

#include "activity/activity.hpp"
#include "base/exit_guard.hpp"
#include "catalog/resolve.hpp"
#include "catalog/status.hpp"
#include "elevation/elevation.hpp"
#include "installer/hosts.hpp"
#include "installer/installer.hpp"
#include "installer/package.hpp"
#include "platform/files.hpp"

namespace installer {

namespace fs = std::filesystem;
using models::ProgressPhase;

namespace {

// The plugin's current catalog version, once `check` found its location
// safe.
using LocationCheck = base::Status (*)(std::string_view, const models::PlatformPackage&);
// A failure from resolve_plugin or from check is passed on unchanged. Because check is a plain
// function pointer, only free functions such as check_package_location or
// check_privileged_location fit it.
base::Result<catalog::ResolvedPlugin> resolve_safely(std::string_view plugin_id, LocationCheck check) {
  catalog::ResolvedPlugin resolved = TRY(catalog::resolve_plugin(plugin_id));
  TRY(check(resolved.manifest.display_name, resolved.package));
  return resolved;
}

// The bundle carries this app's stamp or has a record under the plugin's
// install key.
bool managed_by_app(std::string_view plugin_id, const fs::path& bundle, const state::ManagedInstallState& state) {
  // The stamp is read first, and the state lookup only runs when the bundle has none. Either one
  // alone is enough, so a stamped bundle with no record still counts as managed.
  return state::read_stamp(bundle) || state.installs.contains(state::install_key(plugin_id, bundle));
}

}  // namespace

// The checks run in order: a missing bundle and an already managed one both fail before
// verify_bundle reads the bundle. Each message names the plugin by display_name, for example "Foo
// is not installed.".
base::Result<fs::path> require_unmanaged_bundle(std::string_view plugin_id, std::string_view display_name,
                                                const models::PlatformPackage& package,
                                                const state::ManagedInstallState& state) {
  const std::string name(display_name);
  fs::path bundle = catalog::bundle_path(package);
  if (!platform::metadata_ok(bundle)) return base::fail(name + " is not installed.");
  if (managed_by_app(plugin_id, bundle, state)) return base::fail(name + " is already managed by this app.");
  TRY(verify_bundle(bundle, package));
  return bundle;
}

// The order is location check, state load, bundle checks, then the record. Nothing is copied or
// removed, so no host check or administrator step is needed.
base::Result<models::PluginOperationResult> adopt(ProgressSink& sink, std::string_view plugin_id) {
  Progress progress(sink, std::string(plugin_id));
  progress.emit(ProgressPhase::Preparing);

  // Adopting runs nothing as administrator: a later update or removal checks
  // who can change the location when it runs.
  catalog::ResolvedPlugin resolved = TRY(resolve_safely(plugin_id, check_package_location));
  const models::PlatformPackage& package = resolved.package;
  const std::string& display_name = resolved.manifest.display_name;

  state::ManagedInstallState state = TRY(state::load());
  fs::path bundle = TRY(require_unmanaged_bundle(plugin_id, display_name, package, state));
  // An unreadable or empty bundle version becomes an empty string, and the result below then
  // reports the catalog's version instead.
  std::string version = bundle_version(bundle).value_or("");
  // The record goes under package.install_path, the same folder that install passes to
  // record_install, so both actions write the same key for the same bundle.
  TRY(record_install(plugin_id, version, package, package.install_path));
  progress.hold_current_phase();

  return models::PluginOperationResult{std::string(plugin_id), "adopt",
                                       version.empty() ? resolved.manifest.version : version,
                                       display_name + " is now managed by this app."};
}

// Every refusal comes before the prompt, in this order: the location must be safe to change as
// administrator, no host may be running, the bundle must exist, and it must be managed by this
// app.
base::Result<models::PluginOperationResult> uninstall(ProgressSink& sink, std::string_view plugin_id) {
  Progress progress(sink, std::string(plugin_id));
  progress.emit(ProgressPhase::Preparing);

  catalog::ResolvedPlugin resolved = TRY(resolve_safely(plugin_id, check_privileged_location));
  const models::PlatformPackage& package = resolved.package;
  const std::string& display_name = resolved.manifest.display_name;
  TRY(ensure_hosts_closed(package.host_processes));

  fs::path bundle = catalog::bundle_path(package);
  if (!platform::metadata_ok(bundle)) return base::fail(display_name + " is not installed.");
  state::ManagedInstallState state = TRY(state::load());
  if (!managed_by_app(plugin_id, bundle, state))
    return base::fail(display_name + " was not installed by this app, so it will not be removed automatically.");

  // WaitingForAdmin is shown first; the lambda emits Removing only when
  // elevation::linux::uninstall calls it.
  progress.emit(ProgressPhase::WaitingForAdmin);
  TRY(elevation::linux::uninstall(package.install_path, package.bundle_name,
                                  [&] { progress.emit(ProgressPhase::Removing); }));
  // Forget the record on a fresh load under the install-state lock, so that
  // records other actions wrote meanwhile stay.
  TRY(state::update([&](state::ManagedInstallState& s) { s.installs.erase(state::install_key(plugin_id, bundle)); }));
  progress.hold_current_phase();

  // The version reported is the catalog's, not the one recorded for the removed bundle.
  return models::PluginOperationResult{std::string(plugin_id), "uninstall", resolved.manifest.version,
                                       display_name + " removed."};
}

base::Result<models::PluginOperationResult> apply_plugin_action(ProgressSink& sink, std::string_view plugin_id,
                                                                std::string_view action,
                                                                const std::optional<std::string>& version) {
  // The guard is constructed before anything else and destroyed on return, so its span covers both
  // the action and record_plugin_action.
  const base::ExitGuard guard;
  // Starts as the unknown-action failure, which stands when no branch below matches the word.
  base::Result<models::PluginOperationResult> outcome = base::fail("Unknown action `" + std::string(action) + "`");
  try {
    if (action == "install" || action == "update" || action == "reinstall" || action == "downgrade")
      outcome = install(sink, plugin_id, action, version);
    else if (action == "adopt")
      outcome = adopt(sink, plugin_id);
    else if (action == "uninstall")
      outcome = uninstall(sink, plugin_id);
  } catch (const std::exception& e) {
    // Only std::exception and types derived from it are caught here. The message keeps what()
    // after the prefix.
    outcome = base::fail(std::string("Unexpected failure: ") + e.what());
  }
  // Called with success, failure and caught exceptions alike, and the same outcome is then
  // returned to the caller.
  activity::record_plugin_action(plugin_id, action, outcome);
  return outcome;
}

}  // namespace installer
