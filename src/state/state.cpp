#include "state/state.hpp"

#include <mutex>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace state {
namespace {

std::mutex state_lock;

base::Result<std::filesystem::path> state_path() {
  return TRY(platform::app_data_dir()) / platform::INSTALL_STATE_FILE;
}

base::Status save_unlocked(const ManagedInstallState& state) {
  auto path = TRY(state_path());
  auto dir = path.parent_path();
  TRY_CTX(platform::create_dir_all(dir), "Failed to create " + platform::display_path(dir));
  TRY_CTX(platform::write_file_atomic(path, json::to_string_pretty(state)),
          "Failed to write install state to " + platform::display_path(path));
  return {};
}

}  // namespace

base::Result<ManagedInstallState> load() {
  auto path = TRY(state_path());
  if (!platform::metadata_ok(path)) return ManagedInstallState{};
  std::string text =
      TRY_CTX(platform::read_text_file(path), "Failed to read install state from " + platform::display_path(path));
  return json::from_str<ManagedInstallState>(text).value_or(ManagedInstallState{});
}

base::Status save(const ManagedInstallState& state) {
  std::lock_guard lock(state_lock);
  return save_unlocked(state);
}

base::Result<ManagedInstallState> update(const std::function<base::Status(ManagedInstallState&)>& change) {
  std::lock_guard lock(state_lock);
  ManagedInstallState state = TRY(load());
  TRY(change(state));
  TRY(save_unlocked(state));
  return state;
}

std::string install_key(std::string_view plugin_id, const std::filesystem::path& bundle_path) {
  return std::string(plugin_id) + "::" + base::from_utf8_lossy(bundle_path.native());
}

std::optional<models::BundleInstallStamp> read_stamp(const std::filesystem::path& bundle_path) {
  auto bytes = platform::read_regular_file(bundle_path / STAMP_PATH, STAMP_MAX_BYTES);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto stamp = json::from_str<models::BundleInstallStamp>(*bytes);
  if (!stamp) return std::nullopt;
  return std::move(*stamp);
}

}  // namespace state
