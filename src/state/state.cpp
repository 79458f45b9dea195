/*
 * Thin functions over one JsonStore bound to the install-state file. load, save and update
 * delegate to it, so locking and the file rules live there. install_key builds the map key for a
 * bundle. read_stamp reads a bundle's stamp file under a size cap and turns every failure into
 * none.
 */
#include "state/state.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/json_store.hpp"

namespace state {
namespace {

// Constant-initialised, so the store is ready before any dynamic static initialiser might call
// load or update.
constinit platform::JsonStore<ManagedInstallState> store(platform::INSTALL_STATE_FILE, "install state");

}  // namespace

base::Result<ManagedInstallState> load() { return store.load(); }

base::Status save(const ManagedInstallState& state) { return store.save(state); }

base::Result<ManagedInstallState> update(const std::function<base::Status(ManagedInstallState&)>& change) {
  return store.update(change);
}

std::string install_key(std::string_view plugin_id, const std::filesystem::path& bundle_path) {
  // For example, id "blur" and path "/p/B" give "blur::/p/B".
  return std::string(plugin_id) + "::" + base::from_utf8_lossy(bundle_path.native());
}

std::optional<models::BundleInstallStamp> read_stamp(const std::filesystem::path& bundle_path) {
  auto bytes = platform::read_regular_file(bundle_path / STAMP_PATH, STAMP_MAX_BYTES);
  // A missing or oversized file and non-UTF-8 bytes are all rejected before any JSON parsing.
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto stamp = json::from_str<models::BundleInstallStamp>(*bytes);
  if (!stamp) return std::nullopt;
  return std::move(*stamp);
}

}  // namespace state
