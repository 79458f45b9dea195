// "catalog-cache.json": a copy of the last complete catalog loaded live
// (entries and manifests with their addresses resolved), kept for one
// catalog address and one channel, so the plugin list works offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "models/catalog.hpp"
#include "settings/enums.hpp"

namespace catalog {

inline constexpr std::uint32_t CACHE_FORMAT_VERSION = 1;

struct CachedCatalogPlugin {
  // The entry after the channel choice, iconUrl resolved against the catalog address.
  models::CatalogEntry entry;
  // The manifest with iconUrl, releaseNotesUrl and every downloadUrl resolved
  // against the manifest's address.
  models::PluginManifest manifest;
  friend bool operator==(const CachedCatalogPlugin&, const CachedCatalogPlugin&) = default;
};

struct CatalogCacheFile {
  std::uint32_t version = CACHE_FORMAT_VERSION;
  std::string source;  // the catalog address the copy was loaded from
  settings::Channel channel = settings::Channel::Stable;
  std::string cached_at;  // RFC 3339, UTC
  std::vector<CachedCatalogPlugin> plugins;
  friend bool operator==(const CatalogCacheFile&, const CatalogCacheFile&) = default;
};

constexpr auto json_record(std::type_identity<CachedCatalogPlugin>) {
  using T = CachedCatalogPlugin;
  return json::record<T>("CachedCatalogPlugin", json::field("entry", &T::entry),
                         json::field("manifest", &T::manifest));
}

constexpr auto json_record(std::type_identity<CatalogCacheFile>) {
  using T = CatalogCacheFile;
  return json::record<T>("CatalogCacheFile", json::field("version", &T::version), json::field("source", &T::source),
                         json::field("channel", &T::channel, json::default_if_absent),
                         json::field("cachedAt", &T::cached_at), json::field("plugins", &T::plugins));
}

// The cache at `path` when it was written, in this format, for exactly
// `catalog_url` and `channel`. None when there is no file, when it does not
// parse (reported as "Ignoring unreadable catalog cache at ..." on standard
// error) or when it belongs to another format, address or channel. An error
// when the file exists but cannot be read.
base::Result<std::optional<CatalogCacheFile>> read_cache(const std::filesystem::path& path,
                                                         std::string_view catalog_url, settings::Channel channel);

// Replaces the cache at `path` (its folder is created when missing). The
// new file takes the old one's place in one step, so readers and a second
// writer never see it half written; writers, also of other processes, take
// turns through the file's platform::FileLock.
base::Status write_cache(const std::filesystem::path& path, const CatalogCacheFile& cache);

}  // namespace catalog
