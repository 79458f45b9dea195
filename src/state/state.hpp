// The bundles this application manages ("install-state.json" in the data
// directory) and the read-only install stamp inside a bundle.
//
// load() reads the file afresh; a missing or unparsable file reads as the
// empty state, a file that exists but cannot be read is an error. save()
// replaces the file atomically. Changes go through update(), which holds a
// process-wide lock across load-change-save so that concurrent plugin
// actions never overwrite each other's records:
//
//   auto key = state::install_key(plugin_id, bundle_path);
//   TRY(state::update([&](state::ManagedInstallState& s) { s.installs[key] = record; }));
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "json/json.hpp"
#include "models/records.hpp"

namespace state {

// Install key -> record, in byte order of the keys.
struct ManagedInstallState {
  std::map<std::string, models::InstallRecord> installs;
  friend bool operator==(const ManagedInstallState&, const ManagedInstallState&) = default;
};

constexpr auto json_record(std::type_identity<ManagedInstallState>) {
  using T = ManagedInstallState;
  return json::record<T>("ManagedInstallState", json::field("installs", &T::installs, json::default_if_absent));
}

// Where a bundle keeps its stamp, and the largest stamp file read.
inline constexpr std::string_view STAMP_PATH = "Contents/Resources/vellmoor-plugins.install.json";
inline constexpr std::size_t STAMP_MAX_BYTES = 64 * 1024;

base::Result<ManagedInstallState> load();
base::Status save(const ManagedInstallState& state);

// Loads, lets `change` edit the state and saves it, all under the install
// state lock. A failing `change` saves nothing. Returns the state as saved.
base::Result<ManagedInstallState> update(const std::function<base::Status(ManagedInstallState&)>& change);

template <class F>
  requires std::is_void_v<std::invoke_result_t<F&, ManagedInstallState&>>
base::Result<ManagedInstallState> update(F&& change) {
  return update(std::function<base::Status(ManagedInstallState&)>([&change](ManagedInstallState& s) -> base::Status {
    change(s);
    return {};
  }));
}

// plugin id + "::" + the bundle path as text (bytes that are not UTF-8 shown
// as U+FFFD). No normalisation: "/p/B/" and "/p/B" give different keys.
std::string install_key(std::string_view plugin_id, const std::filesystem::path& bundle_path);

// The bundle's stamp, or none when the stamp file is absent, not a regular
// file, larger than STAMP_MAX_BYTES, not UTF-8 or not a valid stamp. Never
// blocks on special files and never fails.
std::optional<models::BundleInstallStamp> read_stamp(const std::filesystem::path& bundle_path);

}  // namespace state
