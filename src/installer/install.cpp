/*
 * Runs the install pipeline for install, update, reinstall and downgrade, along with the location
 * checks and record writing that the other actions share. install resolves the package, then
 * refuses unsafe locations, a cached catalog, the wrong version direction and running hosts. It
 * then stages the package in a private folder, hands the staged bundle to the administrator step
 * and records the result. stage does the downloading, checksum and extraction, and all of its
 * checks finish before anything privileged runs.
 */
#include <cerrno>
#include <cstdio>

#include "base/text.hpp"
#include "base/time.hpp"
#include "catalog/resolve.hpp"
#include "catalog/status.hpp"
#include "catalog/version.hpp"
#include "elevation/elevation.hpp"
#include "elevation/location.hpp"
#include "installer/hosts.hpp"
#include "installer/installer.hpp"
#include "installer/package.hpp"
#include "installer/transfer.hpp"
#include "platform/private_dir.hpp"

namespace installer {

namespace fs = std::filesystem;
using models::ProgressPhase;

// The catalog answers for the names; who else may write to the folders is
// this machine's doing, and the refusal says how to change it.
base::Status check_package_location(std::string_view display_name, const models::PlatformPackage& package) {
  // Only the names and the folder are judged here, not who can write to them. An empty optional
  // means there is no problem.
  if (auto problem = elevation::bundle_location_problem(package.install_path, package.bundle_name))
    return base::fail("The catalog gives " + std::string(display_name) + " an unsafe location: " + *problem);
  return {};
}

base::Status check_privileged_location(std::string_view display_name, const models::PlatformPackage& package) {
  TRY(check_package_location(display_name, package));
  // Runs only after check_package_location passed, and adds the question of who else can change
  // the folder.
  if (auto problem = elevation::location_access_problem(package.install_path, package.bundle_name))
    return base::fail("The install folder of " + std::string(display_name) +
                      " is not safe to change as administrator: " + *problem);
  return {};
}

std::string success_message(std::string_view action, std::string_view display_name, std::string_view version) {
  std::string name(display_name), v(version);
  // Any other action word, "install" included, gets the plain installed wording.
  if (action == "update") return name + " updated to " + v + ".";
  if (action == "downgrade") return name + " downgraded to " + v + ".";
  if (action == "reinstall") return name + " " + v + " reinstalled.";
  return name + " " + v + " installed.";
}

base::Status record_install(std::string_view plugin_id, std::string_view version,
                            const models::PlatformPackage& package, const fs::path& install_folder) {
  fs::path bundle = install_folder / package.bundle_name;
  models::InstallRecord record;
  record.plugin_id = std::string(plugin_id);
  // The record stores the path as lossily decoded UTF-8, while the key is built from the path
  // itself.
  record.bundle_path = base::from_utf8_lossy(bundle.native());
  record.installed_version = std::string(version);
  record.bundle_identifier = package.bundle_identifier;
  // The time is taken when the record is built, after the administrator step has ended.
  record.installed_at = base::now_rfc3339();
  std::string key = state::install_key(plugin_id, bundle);
  // Under the install-state lock, so that two actions finishing together
  // both keep their records.
  TRY(state::update([&](state::ManagedInstallState& s) { s.installs[key] = record; }));
  return {};
}

base::Result<fs::path> stage(const models::PlatformPackage& package, const fs::path& staging_dir,
                             Progress& progress) {
  fs::path staged = staging_dir / package.bundle_name;
  // A bundleDir package is verified where it lies and then copied. It skips the download, the
  // checksum and the link check.
  if (package.package_type == models::PackageType::BundleDir) {
    fs::path source = TRY(local_source_path(package));
    progress.emit(ProgressPhase::Verifying);
    TRY(verify_bundle(source, package));
    TRY(copy_dir(source, staged));
    return staged;
  }

  // The archive is downloaded under a fixed name inside the private staging folder and unpacked
  // beside it.
  fs::path archive = staging_dir / "package.archive";
  TRY(download(package, archive, progress));
  progress.emit(ProgressPhase::Verifying);
  // The checksum is checked before extraction, so an archive that does not match is never
  // unpacked.
  TRY(verify_checksum(archive, package.sha256));
  progress.emit(ProgressPhase::Extracting);
  fs::path extract = staging_dir / "extract";
  if (package.package_type == models::PackageType::Zip) {
    TRY(extract_zip(archive, extract));
  } else {
    TRY(extract_tar_gz(archive, extract));
  }
  std::optional<fs::path> found = find_bundle(extract);
  if (!found) return base::fail("No .ofx.bundle was found inside the downloaded package");
  TRY(verify_bundle(*found, package));
  // The privileged copy keeps links as links: none may lead out of the bundle.
  TRY(check_bundle_links(*found));
  std::error_code ec;
  // rename moves the found bundle within the staging folder rather than copying it.
  fs::rename(*found, staged, ec);
  if (ec) return base::fail(base::Error(ec.message()).context("Failed to stage the extracted bundle"));
  return staged;
}

base::Result<models::PluginOperationResult> install(ProgressSink& sink, std::string_view plugin_id,
                                                    std::string_view action,
                                                    const std::optional<std::string>& version) {
  Progress progress(sink, std::string(plugin_id));
  progress.emit(ProgressPhase::Preparing);

  catalog::ResolvedPlugin resolved =
      TRY(version ? catalog::resolve_version(plugin_id, *version) : catalog::resolve_plugin(plugin_id));
  const models::PlatformPackage& package = resolved.package;
  const std::string& target = resolved.manifest.version;
  TRY(check_privileged_location(resolved.manifest.display_name, package));
  // A catalog answered from cache stops the action after the location check and before any state
  // is read.
  if (resolved.from_cache) return base::fail(catalog::paused_until_catalog_loads(action));

  state::ManagedInstallState records = TRY(state::load());
  catalog::InstallFacts facts = catalog::install_facts(plugin_id, package, records);
  // older holds only for a managed copy with a known version, so an unmanaged or unversioned copy
  // makes downgrade fail and every other action proceed. For example, with 2.1 installed and 2.0
  // as the target, update is refused and downgrade is allowed.
  bool older = facts.managed && facts.installed_version &&
               catalog::compare_versions(target, *facts.installed_version) == std::weak_ordering::less;
  if (action != "downgrade" && older)
    return base::fail(target + " is older than the installed copy. Choose it from the version list to downgrade.");
  if (action == "downgrade" && !older)
    return base::fail(target + " is not older than the installed copy, so it is not a downgrade.");

  // Hosts are checked after the version checks and before anything is downloaded.
  TRY(ensure_hosts_closed(package.host_processes));

  // staging must stay alive through the administrator step, which reads the staged bundle from it.
  platform::PrivateDir staging = TRY_CTX(platform::PrivateDir::create("vlr-staging-"),
                                          "Failed to create a staging directory");
  fs::path staged = TRY(stage(package, staging.path(), progress));

  fs::path install_folder = package.install_path;
  progress.emit(ProgressPhase::WaitingForAdmin);
  TRY(elevation::linux::install(staged, install_folder, package.bundle_name,
                                [&] { progress.emit(ProgressPhase::Installing); }));

  // The record is written only after the administrator step succeeded, and it carries the target
  // version.
  TRY(record_install(plugin_id, target, package, install_folder));
  progress.hold_current_phase();

  return models::PluginOperationResult{std::string(plugin_id), std::string(action), target,
                                       success_message(action, resolved.manifest.display_name, target)};
}

}  // namespace installer
