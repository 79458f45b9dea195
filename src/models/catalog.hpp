// The catalog documents: the index, one plugin's entry in it, a plugin's
// manifest with its packages and other versions. Read from catalog texts
// and embedded in the catalog cache; every key is written, in declaration
// order, optional texts as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace models {

// Written as the word listed in json_enum below; read from that word as a string or from a
// one-member object {"word": null}, and any other word is refused with a message listing all three
// words.
enum class PackageType { Zip, TarGz, BundleDir };

// pluginId, displayName and manifestUrl must be present; the three optional texts may be absent or
// null and then read as none, but they are always written back, as null when none.
struct CatalogEntry {
  std::string plugin_id;
  std::string display_name;
  std::string manifest_url;
  std::optional<std::string> beta_manifest_url;
  std::optional<std::string> icon_url;
  std::optional<std::string> summary;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The plugins key must be present even when its array is empty; an object without it fails with
// "missing field `plugins`".
struct PluginCatalogIndex {
  std::optional<std::string> generated_at;
  std::vector<CatalogEntry> plugins;
  friend bool operator==(const PluginCatalogIndex&, const PluginCatalogIndex&) = default;
};

// Every key except downloadUrl, minManagerVersion and hostProcesses is required, packageType
// included, so the Zip initializer is only what a default-constructed value holds, not a fallback
// for an absent key.
struct PlatformPackage {
  std::string platform;
  std::string arch;
  std::optional<std::string> download_url;
  std::string sha256;
  PackageType package_type = PackageType::Zip;
  std::string bundle_name;
  std::string bundle_identifier;
  std::string install_path;
  std::optional<std::string> min_manager_version;
  std::vector<std::string> host_processes;
  friend bool operator==(const PlatformPackage&, const PlatformPackage&) = default;
};

// An absent releaseNotes key leaves the vector empty, but an explicit null there is still refused,
// because only optional members read null as none.
struct AvailableVersion {
  std::string version;
  std::optional<std::string> release_date;
  std::string manifest_url;
  std::vector<std::string> release_notes;
  friend bool operator==(const AvailableVersion&, const AvailableVersion&) = default;
};

// platforms is required while releaseNotes and availableVersions may be absent; a declared key
// given twice fails with "duplicate field", and keys not declared here are skipped whatever their
// shape.
struct PluginManifest {
  std::string plugin_id;
  std::string display_name;
  std::string version;
  std::optional<std::string> release_date;
  std::optional<std::string> release_notes_url;
  std::vector<std::string> release_notes;
  std::optional<std::string> summary;
  std::optional<std::string> icon_url;
  std::vector<PlatformPackage> platforms;
  std::vector<AvailableVersion> available_versions;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// Whole documents: one JSON value, white space around it only.
base::Result<PluginCatalogIndex> read_index(std::string_view text);
// Both refuse any text after the value except white space, and report the first fault with its
// line and column.
base::Result<PluginManifest> read_manifest(std::string_view text);

constexpr auto json_enum(std::type_identity<PackageType>) {
  return json::enumeration<PackageType>(
      {{"zip", PackageType::Zip}, {"tar.gz", PackageType::TarGz}, {"bundleDir", PackageType::BundleDir}});
}

// Keys are camelCase while members are snake_case; changing a key string here changes both the
// accepted and the written documents.
constexpr auto json_record(std::type_identity<CatalogEntry>) {
  using T = CatalogEntry;
  return json::record<T>("CatalogEntry", json::field("pluginId", &T::plugin_id),
                         json::field("displayName", &T::display_name), json::field("manifestUrl", &T::manifest_url),
                         json::field("betaManifestUrl", &T::beta_manifest_url), json::field("iconUrl", &T::icon_url),
                         json::field("summary", &T::summary));
}

constexpr auto json_record(std::type_identity<PluginCatalogIndex>) {
  using T = PluginCatalogIndex;
  return json::record<T>("PluginCatalogIndex", json::field("generatedAt", &T::generated_at),
                         json::field("plugins", &T::plugins));
}

// The order of fields here is the order in which keys are written; reading accepts them in any
// order.
constexpr auto json_record(std::type_identity<PlatformPackage>) {
  using T = PlatformPackage;
  return json::record<T>("PlatformPackage", json::field("platform", &T::platform), json::field("arch", &T::arch),
                         json::field("downloadUrl", &T::download_url), json::field("sha256", &T::sha256),
                         json::field("packageType", &T::package_type), json::field("bundleName", &T::bundle_name),
                         json::field("bundleIdentifier", &T::bundle_identifier),
                         json::field("installPath", &T::install_path),
                         json::field("minManagerVersion", &T::min_manager_version),
                         json::field("hostProcesses", &T::host_processes, json::default_if_absent));
}

constexpr auto json_record(std::type_identity<AvailableVersion>) {
  using T = AvailableVersion;
  return json::record<T>("AvailableVersion", json::field("version", &T::version),
                         json::field("releaseDate", &T::release_date), json::field("manifestUrl", &T::manifest_url),
                         json::field("releaseNotes", &T::release_notes, json::default_if_absent));
}

// Errors for this record name it as "struct PluginManifest" when another JSON type stands where
// its object should be.
constexpr auto json_record(std::type_identity<PluginManifest>) {
  using T = PluginManifest;
  return json::record<T>("PluginManifest", json::field("pluginId", &T::plugin_id),
                         json::field("displayName", &T::display_name), json::field("version", &T::version),
                         json::field("releaseDate", &T::release_date),
                         json::field("releaseNotesUrl", &T::release_notes_url),
                         json::field("releaseNotes", &T::release_notes, json::default_if_absent),
                         json::field("summary", &T::summary), json::field("iconUrl", &T::icon_url),
                         json::field("platforms", &T::platforms),
                         json::field("availableVersions", &T::available_versions, json::default_if_absent));
}

}  // namespace models
