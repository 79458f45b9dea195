/*
 * Builds the dashboard from the live catalog or, failing that, from the cache.
 * load_catalog_plugins resolves each entry's manifest address, reads local manifests in place and
 * fetches web ones in one get_all batch. finish_job turns each text into a status row plus cache
 * item, or into a failure line. fetch_live rejects a catalog where every listed plugin failed.
 * load_dashboard writes the cache only after a load with no failures; otherwise it falls back to
 * plugins_from_cache and returns the live error when the cache gives nothing usable.
 */
#include "catalog/dashboard.hpp"

#include <optional>

#include "base/stderr_line.hpp"
#include "base/time.hpp"
#include "catalog/fetch.hpp"
#include "catalog/icons.hpp"
#include "catalog/status.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace catalog {

namespace {

// Per-entry outcome: row and item are set together on success and failure on error; the gather
// step checks them in that order.
struct Job {
  models::CatalogEntry entry;  // after the channel choice
  std::string manifest_url;
  std::optional<models::PluginStatus> row;
  std::optional<CachedCatalogPlugin> item;
  std::optional<std::string> failure;
};

// Keeps the message for fetch_live's summary and also reports it at once.
void fail_job(Job& job, const base::Error& error) {
  job.failure = job.entry.plugin_id + ": " + error.to_string();
  base::write_stderr_line("Skipping catalog entry " + *job.failure);
}

// Turns a manifest text into the job's row and cache item.
void finish_job(Job& job, base::Result<std::string> text, std::string_view catalog_url,
                const state::ManagedInstallState& records) {
  // A placeholder only; both branches below overwrite it.
  base::Result<models::PluginManifest> manifest = std::unexpected(base::Error(""));
  if (text) manifest = parse_document<models::PluginManifest>(*text, job.manifest_url);
  else manifest = std::unexpected(text.error());
  if (!manifest) {
    fail_job(job, std::move(manifest).error().context("Failed to load manifest from " + job.manifest_url));
    return;
  }
  // Resolved on a copy; the job's own entry stays for failure messages.
  models::CatalogEntry entry = job.entry;
  resolve_presentation(catalog_url, job.manifest_url, entry, *manifest);
  // Resolved before select_package, so the package copy it returns carries resolved download
  // addresses.
  resolve_package_sources(*manifest, job.manifest_url);
  auto package = select_package(manifest->platforms);
  if (!package) {
    fail_job(job, package.error());
    return;
  }
  // build_status reads entry and manifest before they are moved into the cache item.
  job.row = build_status(entry, *manifest, *package, records);
  job.item = CachedCatalogPlugin{std::move(entry), std::move(*manifest)};
}

}  // namespace

LiveCatalog load_catalog_plugins(net::Client& client, std::string_view catalog_url, settings::Channel channel,
                                 const std::vector<models::CatalogEntry>& entries,
                                 const state::ManagedInstallState& records) {
  std::vector<Job> jobs;
  jobs.reserve(entries.size());
  for (const models::CatalogEntry& raw : entries) {
    Job job;
    job.entry = entry_for_channel(raw, channel);
    job.manifest_url = resolve_url(catalog_url, job.entry.manifest_url);
    jobs.push_back(std::move(job));
  }

  // Web manifests go out together; local ones are read in place.
  std::vector<net::Request> requests;
  // Maps a request's position n in `requests` back to its job's index.
  std::vector<std::size_t> request_jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (is_web_address(jobs[i].manifest_url)) {
      requests.push_back({jobs[i].manifest_url, catalog_request_headers()});
      request_jobs.push_back(i);
    } else {
      // Local manifests are read and finished here, before any web request starts.
      finish_job(jobs[i], fetch_text(client, jobs[i].manifest_url), catalog_url, records);
    }
  }
  if (!requests.empty()) {
    // A transport failure goes through finish_job like a read failure, so it ends as one failure
    // line rather than aborting the whole load.
    client.get_all(requests, [&](std::size_t n, base::Result<net::Response> response) {
      if (response) finish_job(jobs[request_jobs[n]], std::move(*response).text(), catalog_url, records);
      else finish_job(jobs[request_jobs[n]], std::unexpected(response.error()), catalog_url, records);
    });
  }

  LiveCatalog live;
  // Iterates jobs, not completions, so the lists follow index order; a job with neither row nor
  // failure adds nothing.
  for (Job& job : jobs) {
    if (job.row) {
      live.rows.push_back(std::move(*job.row));
      live.items.push_back(std::move(*job.item));
    } else if (job.failure) {
      live.failures.push_back(std::move(*job.failure));
    }
  }
  return live;
}

base::Result<LiveCatalog> fetch_live(net::Client& client, std::string_view catalog_url, settings::Channel channel,
                                     const state::ManagedInstallState& records) {
  const auto index = TRY_CTX(fetch_json<models::PluginCatalogIndex>(client, catalog_url),
                             "Failed to load the catalog index from " + std::string(catalog_url));
  LiveCatalog live = load_catalog_plugins(client, catalog_url, channel, index.plugins, records);
  // An empty index is a successful, empty catalog. A non-empty one where every entry failed is an
  // error, such as "The catalog listed 3 plugin(s), but none could be loaded:" followed by one
  // line per plugin.
  if (live.rows.empty() && !index.plugins.empty()) {
    std::string message = "The catalog listed " + std::to_string(index.plugins.size()) +
                          " plugin(s), but none could be loaded:";
    for (const std::string& failure : live.failures) message += "\n" + failure;
    return base::fail(std::move(message));
  }
  return live;
}

std::vector<models::PluginStatus> plugins_from_cache(const CatalogCacheFile& cache,
                                                     const state::ManagedInstallState& records) {
  std::vector<models::PluginStatus> rows;
  for (const CachedCatalogPlugin& item : cache.plugins) {
    // The stored addresses are already resolved (against the catalog and
    // manifest addresses of the load that wrote them) and are used as they
    // are: resolving a relative local address again would join it to its
    // folder twice.
    auto package = select_package(item.manifest.platforms);
    if (!package) {
      base::write_stderr_line("Skipping cached catalog entry " + item.entry.plugin_id + ": " +
                              package.error().to_string());
      continue;
    }
    rows.push_back(build_status(item.entry, item.manifest, *package, records));
  }
  return rows;
}

std::vector<models::PluginStatus> present_plugins(std::vector<models::PluginStatus> plugins) {
  for (models::PluginStatus& row : plugins) row.icon_url = present_icon(row.icon_url);
  return plugins;
}

base::Result<models::DashboardState> load_dashboard(net::Client& client, std::string_view catalog_url,
                                                    settings::Channel channel,
                                                    const state::ManagedInstallState& records,
                                                    const std::filesystem::path& cache_path) {
  auto live = fetch_live(client, catalog_url, channel, records);
  if (live) {
    // A partial load is shown but not cached, so it never replaces the saved catalog.
    if (live->failures.empty()) {
      CatalogCacheFile cache;
      cache.version = CACHE_FORMAT_VERSION;
      cache.source = std::string(catalog_url);
      cache.channel = channel;
      cache.cached_at = base::now_rfc3339();
      cache.plugins = std::move(live->items);
      // A failed save is reported but does not fail the dashboard.
      if (auto written = write_cache(cache_path, cache); !written)
        base::write_stderr_line("Could not save the catalog cache: " + written.error().to_string());
    }
    return dashboard_from(catalog_url, channel, present_plugins(std::move(live->rows)), false, std::nullopt);
  }

  // Reached only after the live load failed; every path that cannot use the cache returns that
  // live error, not the cache's own.
  auto cache = read_cache(cache_path, catalog_url, channel);
  if (!cache) {
    base::write_stderr_line("Could not read the catalog cache: " + cache.error().to_string());
    return std::unexpected(std::move(live).error());
  }
  if (!*cache) return std::unexpected(std::move(live).error());
  std::vector<models::PluginStatus> rows = plugins_from_cache(**cache, records);
  // A cache whose every entry lacks a package for this host counts as unusable; a cache with no
  // plugins gives an empty offline dashboard.
  if (rows.empty() && !(*cache)->plugins.empty()) return std::unexpected(std::move(live).error());
  return dashboard_from(catalog_url, channel, present_plugins(std::move(rows)), true, (*cache)->cached_at);
}

base::Result<models::DashboardState> build_dashboard_state() {
  // Each TRY returns early, so a failure in settings, records, data folder or client stops before
  // any catalog is fetched.
  const settings::Settings stored = TRY(settings::load());
  const std::string catalog_url = effective_catalog_url(stored);
  const state::ManagedInstallState records = TRY(state::load());
  const settings::Channel channel = stored.channel;
  const std::filesystem::path cache_path = TRY(platform::app_data_dir()) / platform::CATALOG_CACHE_FILE;
  net::Client client = TRY_CTX(build_client(), "Failed to build the HTTP client");
  return load_dashboard(client, catalog_url, channel, records, cache_path);
}

std::expected<models::DashboardState, models::UiError> dashboard_state() {
  auto dashboard = build_dashboard_state();
  if (dashboard) return std::move(*dashboard);
  models::UiError record = models::UiError::from_error("catalog", dashboard.error());
  // Settings are read again only to fill the error record; if that read also fails, the record has
  // no address or channel.
  if (auto loaded = settings::load()) {
    record.catalog_url = effective_catalog_url(*loaded);
    record.channel = loaded->channel;
  }
  return std::unexpected(std::move(record));
}

}  // namespace catalog
