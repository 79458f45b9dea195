/*
 * Reads and writes the catalog cache file. A read treats a missing file, a parse failure and a
 * mismatched version, address or channel all as no cache. Only a read error fails.
 */
#include "catalog/cache.hpp"

#include "base/stderr_line.hpp"
#include "platform/files.hpp"
#include "platform/store_file.hpp"

namespace catalog {

base::Result<std::optional<CatalogCacheFile>> read_cache(const std::filesystem::path& path,
                                                         std::string_view catalog_url, settings::Channel channel) {
  auto text = platform::read_store_file(path);
  if (!text)
    return std::unexpected(
        std::move(text).error().context("Failed to read the catalog cache from " + platform::display_path(path)));
  // No file to read counts as no cache, not as an error.
  if (!*text) return std::nullopt;
  auto cache = json::from_str<CatalogCacheFile>(**text);
  // A parse failure is reported but not returned, so a corrupt cache never blocks the caller.
  if (!cache) {
    base::write_stderr_line("Ignoring unreadable catalog cache at " + platform::display_path(path) + ": " +
                            cache.error().to_string());
    return std::nullopt;
  }
  if (cache->version != CACHE_FORMAT_VERSION || cache->source != catalog_url || cache->channel != channel)
    return std::nullopt;
  return std::move(*cache);
}

base::Status write_cache(const std::filesystem::path& path, const CatalogCacheFile& cache) {
  // The callback receives the held lock and returns the JSON text that becomes the new file.
  return platform::write_locked(path, "Failed to write the catalog cache to " + platform::display_path(path),
                                [&](const platform::FileLock&) { return json::to_string_pretty(cache); });
}

}  // namespace catalog
