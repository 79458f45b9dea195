// The records the page receives (command results and the progress event)
// and the stored records of install state and the activity log. Page
// records are written compact with every key present, optional values as
// null, in declaration order: json::to_string(record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "settings/enums.hpp"

namespace models {

// Each of the four enums below reaches JSON as the string given in its json_enum table further
// down, not as its number. Reordering enumerators therefore leaves the JSON unchanged, while
// editing a string changes what the page or a stored file sees.
enum class PluginState { NotInstalled, UpToDate, UpdateAvailable, Unmanaged, CatalogBehind };
enum class VersionRelation { NotInstalled, Newer, Installed, Older };
enum class ProgressPhase { Preparing, Downloading, Verifying, Extracting, WaitingForAdmin, Installing, Removing };
enum class ActivityOutcome { Succeeded, Failed };

// Nested under the manager key of DashboardState. All four members are plain strings, so an
// unknown value goes out as an empty string rather than null.
struct ManagerSummary {
  std::string app_version;
  std::string platform;
  std::string arch;
  std::string catalog_url;
};

// One element of DashboardState::plugins. The optional members go out as null when unset, and
// release_notes may be an empty list. The three booleans and state are separate members, and
// nothing in this header keeps them consistent with one another.
struct PluginStatus {
  std::string plugin_id;
  std::string display_name;
  std::optional<std::string> summary;
  std::optional<std::string> icon_url;
  std::string available_version;
  std::optional<std::string> installed_version;
  std::optional<std::string> release_notes_url;
  std::vector<std::string> release_notes;
  bool installed = false;
  bool managed = false;
  bool needs_update = false;
  // Starts as NotInstalled until set.
  PluginState state = PluginState::NotInstalled;
  std::string install_path;
  std::string bundle_name;
};

// Top-level record. channel reuses settings::Channel, whose JSON spelling comes from that header,
// and it starts as Stable.
struct DashboardState {
  ManagerSummary manager;
  std::string catalog_source;
  settings::Channel channel = settings::Channel::Stable;
  std::vector<PluginStatus> plugins;
  bool catalog_offline = false;
  // Unset means null under catalogCachedAt.
  std::optional<std::string> catalog_cached_at;
};

// Element of a version list. relation starts as NotInstalled and is_current as false until filled
// in.
struct VersionOption {
  std::string version;
  std::optional<std::string> release_date;
  std::vector<std::string> release_notes;
  bool is_current = false;
  VersionRelation relation = VersionRelation::NotInstalled;
};

// Four free-form strings with no fixed set of values in this header. The defaulted equality
// compares all four in declaration order.
struct PluginOperationResult {
  std::string plugin_id;
  std::string action;
  std::string version;
  std::string message;
  friend bool operator==(const PluginOperationResult&, const PluginOperationResult&) = default;
};

// The two counts are independent optionals of 64 bits, so either one may be null while the other
// is set. phase starts as Preparing.
struct InstallProgress {
  std::string plugin_id;
  ProgressPhase phase = ProgressPhase::Preparing;
  std::optional<std::uint64_t> bytes_received;
  std::optional<std::uint64_t> bytes_total;
};

// theme starts as System, and both booleans start false.
struct Preferences {
  settings::Theme theme = settings::Theme::System;
  bool developer_mode = false;
  bool developer_mode_locked = false;
};

// One managed bundle in install-state.json.
struct InstallRecord {
  std::string plugin_id;
  std::string bundle_path;
  std::string installed_version;
  std::string bundle_identifier;
  std::string installed_at;
  // Defaulted equality compares all five strings.
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// The stamp file inside a bundle (read only).
struct BundleInstallStamp {
  std::string plugin_id;
  std::string installed_version;
  std::string bundle_identifier;
  std::string installed_at;
  friend bool operator==(const BundleInstallStamp&, const BundleInstallStamp&) = default;
};

// One entry of the activity log.
struct ActivityEntry {
  std::string at;
  std::string plugin_id;
  std::string action;
  // Starts as Succeeded, so a failed entry must set outcome explicitly.
  ActivityOutcome outcome = ActivityOutcome::Succeeded;
  std::optional<std::string> version;
  std::string summary;
  std::optional<std::string> details;
  // Defaulted equality includes the optional version and details, so an unset optional differs
  // from one set to an empty string.
  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

// Picked out by its std::type_identity tag argument, which also makes models an associated
// namespace for argument-dependent lookup. A new enumerator needs its own row in the matching
// table to get a JSON spelling.
constexpr auto json_enum(std::type_identity<PluginState>) {
  return json::enumeration<PluginState>({{"notInstalled", PluginState::NotInstalled},
                                         {"upToDate", PluginState::UpToDate},
                                         {"updateAvailable", PluginState::UpdateAvailable},
                                         {"unmanaged", PluginState::Unmanaged},
                                         {"catalogBehind", PluginState::CatalogBehind}});
}
constexpr auto json_enum(std::type_identity<VersionRelation>) {
  return json::enumeration<VersionRelation>({{"notInstalled", VersionRelation::NotInstalled},
                                             {"newer", VersionRelation::Newer},
                                             {"installed", VersionRelation::Installed},
                                             {"older", VersionRelation::Older}});
}
constexpr auto json_enum(std::type_identity<ProgressPhase>) {
  return json::enumeration<ProgressPhase>({{"preparing", ProgressPhase::Preparing},
                                           {"downloading", ProgressPhase::Downloading},
                                           {"verifying", ProgressPhase::Verifying},
                                           {"extracting", ProgressPhase::Extracting},
                                           {"waitingForAdmin", ProgressPhase::WaitingForAdmin},
                                           {"installing", ProgressPhase::Installing},
                                           {"removing", ProgressPhase::Removing}});
}
constexpr auto json_enum(std::type_identity<ActivityOutcome>) {
  return json::enumeration<ActivityOutcome>(
      {{"succeeded", ActivityOutcome::Succeeded}, {"failed", ActivityOutcome::Failed}});
}

// The first argument names the record. The fields follow in the order listed, which matches
// declaration order, so a new member needs a field entry in the same position.
constexpr auto json_record(std::type_identity<ManagerSummary>) {
  using T = ManagerSummary;
  return json::record<T>("ManagerSummary", json::field("appVersion", &T::app_version),
                         json::field("platform", &T::platform), json::field("arch", &T::arch),
                         json::field("catalogUrl", &T::catalog_url));
}

// The key strings are camelCase spellings of the members. Renaming a C++ member leaves the JSON
// unchanged, but editing a string here changes the key the page reads.
constexpr auto json_record(std::type_identity<PluginStatus>) {
  using T = PluginStatus;
  return json::record<T>(
      "PluginStatus", json::field("pluginId", &T::plugin_id), json::field("displayName", &T::display_name),
      json::field("summary", &T::summary), json::field("iconUrl", &T::icon_url),
      json::field("availableVersion", &T::available_version), json::field("installedVersion", &T::installed_version),
      json::field("releaseNotesUrl", &T::release_notes_url), json::field("releaseNotes", &T::release_notes),
      json::field("installed", &T::installed), json::field("managed", &T::managed),
      json::field("needsUpdate", &T::needs_update), json::field("state", &T::state),
      json::field("installPath", &T::install_path), json::field("bundleName", &T::bundle_name));
}

// plugins and manager serialise through their own json_record overloads above, and channel through
// the settings header.
constexpr auto json_record(std::type_identity<DashboardState>) {
  using T = DashboardState;
  return json::record<T>("DashboardState", json::field("manager", &T::manager),
                         json::field("catalogSource", &T::catalog_source), json::field("channel", &T::channel),
                         json::field("plugins", &T::plugins), json::field("catalogOffline", &T::catalog_offline),
                         json::field("catalogCachedAt", &T::catalog_cached_at));
}

constexpr auto json_record(std::type_identity<VersionOption>) {
  using T = VersionOption;
  return json::record<T>("VersionOption", json::field("version", &T::version),
                         json::field("releaseDate", &T::release_date), json::field("releaseNotes", &T::release_notes),
                         json::field("isCurrent", &T::is_current), json::field("relation", &T::relation));
}

constexpr auto json_record(std::type_identity<PluginOperationResult>) {
  using T = PluginOperationResult;
  return json::record<T>("PluginOperationResult", json::field("pluginId", &T::plugin_id),
                         json::field("action", &T::action), json::field("version", &T::version),
                         json::field("message", &T::message));
}

// The optional counts use the library's default handling, with no omit option like UiError's, so
// both keys are always written.
constexpr auto json_record(std::type_identity<InstallProgress>) {
  using T = InstallProgress;
  return json::record<T>("InstallProgress", json::field("pluginId", &T::plugin_id), json::field("phase", &T::phase),
                         json::field("bytesReceived", &T::bytes_received),
                         json::field("bytesTotal", &T::bytes_total));
}

constexpr auto json_record(std::type_identity<Preferences>) {
  using T = Preferences;
  return json::record<T>("Preferences", json::field("theme", &T::theme),
                         json::field("developerMode", &T::developer_mode),
                         json::field("developerModeLocked", &T::developer_mode_locked));
}

// These keys are the spellings stored in install-state.json. Existing files carry them, so editing
// one leaves records already on disk under a key this table no longer names.
constexpr auto json_record(std::type_identity<InstallRecord>) {
  using T = InstallRecord;
  return json::record<T>("InstallRecord", json::field("pluginId", &T::plugin_id),
                         json::field("bundlePath", &T::bundle_path),
                         json::field("installedVersion", &T::installed_version),
                         json::field("bundleIdentifier", &T::bundle_identifier),
                         json::field("installedAt", &T::installed_at));
}

// Same key strings as InstallRecord for the four shared members.
constexpr auto json_record(std::type_identity<BundleInstallStamp>) {
  using T = BundleInstallStamp;
  return json::record<T>("BundleInstallStamp", json::field("pluginId", &T::plugin_id),
                         json::field("installedVersion", &T::installed_version),
                         json::field("bundleIdentifier", &T::bundle_identifier),
                         json::field("installedAt", &T::installed_at));
}

// The seven keys follow ActivityEntry's declaration order. version and details write null when
// unset.
constexpr auto json_record(std::type_identity<ActivityEntry>) {
  using T = ActivityEntry;
  return json::record<T>("ActivityEntry", json::field("at", &T::at), json::field("pluginId", &T::plugin_id),
                         json::field("action", &T::action), json::field("outcome", &T::outcome),
                         json::field("version", &T::version), json::field("summary", &T::summary),
                         json::field("details", &T::details));
}

}  // namespace models
