/*
 * Builds a sandboxed plugin catalog for installer tests under root_. The constructor points the
 * data and temp folders into the sandbox, starts a local HTTP server when the source is Http, and
 * saves settings naming the catalog URL. publish writes the index, a manifest for each plugin
 * version, and either a package file or a bundle folder for each version. write_cache writes a
 * catalog cache straight to the data folder. manifest_of and package_bytes rebuild the same bytes
 * on each call, so the checksum in a manifest matches the package file that publish writes.
 */
#include "catalog_world.hpp"

#include <sys/stat.h>

#include <map>
#include <stdexcept>

#include "catalog/cache.hpp"
#include "catalog/fetch.hpp"
#include "json/json.hpp"
#include "package_builders.hpp"
#include "settings/settings.hpp"

namespace test {

namespace fs = std::filesystem;

namespace {

// An explicit Info.plist wins. Otherwise a plist is generated from the version's identifier
// override, or the plugin's identifier, together with the version string.
std::string info_plist_of(const Plugin& plugin, const PluginVersion& v) {
  if (v.info_plist) return *v.info_plist;
  return make_plist({{"CFBundleIdentifier", v.plist_identifier.value_or(plugin.identifier)},
                     {"CFBundleShortVersionString", v.version}});
}

}  // namespace

CatalogWorld::CatalogWorld(Source source) : source_(source) {
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "site");
  env_.set("XDG_DATA_HOME", (root_ / "data").string());
  env_.set("TMPDIR", (root_ / "tmp").string());
  env_.unset("VLR_PROGRESS_PACE_MS");
  if (source_ == Source::Http) {
    server_.http().set_mount_point("/", (root_ / "site").string());
    server_.start();
  }
  catalog_url_ = site_url("catalog/index.json");
  settings::Settings s;
  s.developer_mode = true;
  s.catalog_url = catalog_url_;
  if (!settings::save(s)) throw std::runtime_error("cannot save settings");
}

std::string CatalogWorld::site_url(const std::string& path) const {
  if (source_ == Source::Http) return server_.url("/" + path);
  return "file://" + (root_ / "site" / path).string();
}

fs::path CatalogWorld::bundle_path(const Plugin& plugin) const {
  return fs::path(plugin.install_path.value_or(plugins_dir().string())) / plugin.bundle_name;
}

std::string CatalogWorld::package_file(const Plugin& plugin, const PluginVersion& v) const {
  // Example: plugin id foo at version 1.0 of type TarGz gives foo-1.0.tar.gz; every other type
  // gives .zip.
  return plugin.id + "-" + v.version + (v.type == models::PackageType::TarGz ? ".tar.gz" : ".zip");
}

std::string CatalogWorld::package_bytes(const Plugin& plugin, const PluginVersion& v) const {
  // Explicit package bytes are used as given. Otherwise the bundle folder name can be overridden
  // per version.
  if (v.package) return *v.package;
  const std::string folder = v.bundle_folder.value_or(plugin.bundle_name);
  const std::string plist = info_plist_of(plugin, v);
  const std::string code = "code of " + plugin.id + " " + v.version;
  if (v.type == models::PackageType::TarGz) {
    return make_tar({
        {.path = folder + "/", .kind = TarKind::Directory, .perm = 0755},
        {.path = folder + "/Contents/", .kind = TarKind::Directory, .perm = 0755},
        {.path = folder + "/Contents/Info.plist", .data = plist, .perm = 0644},
        {.path = folder + "/Contents/Linux-x86-64/", .kind = TarKind::Directory, .perm = 0700},
        {.path = folder + "/Contents/Linux-x86-64/" + plugin.name + ".ofx", .data = code, .perm = 0700},
    });
  }
  // The zip also carries a __MACOSX entry next to the bundle folder.
  return make_zip({
      {.name = folder + "/", .directory = true},
      {.name = folder + "/Contents/Info.plist", .data = plist},
      {.name = folder + "/Contents/Linux-x86-64/" + plugin.name + ".ofx", .data = code,
       .unix_mode = S_IFREG | 0700},
      {.name = "__MACOSX/" + folder + "/._Info.plist", .data = "apple double"},
  });
}

models::PluginManifest CatalogWorld::manifest_of(const Plugin& plugin, const PluginVersion& v) const {
  models::PluginManifest m;
  m.plugin_id = plugin.id;
  m.display_name = plugin.name;
  m.version = v.version;
  m.release_notes = {"Notes for " + v.version};
  models::PlatformPackage p;
  p.platform = "linux";
  p.arch = "x86_64";
  p.package_type = v.type;
  p.bundle_name = plugin.bundle_name;
  p.bundle_identifier = plugin.identifier;
  p.install_path = plugin.install_path.value_or(plugins_dir().string());
  p.host_processes = plugin.hosts;
  // Bundle folders have no checksum and point at the folder publish creates under root_/bundles.
  if (v.type == models::PackageType::BundleDir) {
    p.sha256 = "";
    p.download_url = v.download_url.value_or(
        (root_ / "bundles" / plugin.id / v.version / v.bundle_folder.value_or(plugin.bundle_name)).string());
  } else {
    // The checksum is taken from the same bytes publish writes, unless the version gives one
    // itself.
    p.sha256 = v.sha256.value_or(sha256_hex(package_bytes(plugin, v)));
    // Relative to the manifest at catalog/<id>/manifest.json, ../packages/ is the folder where
    // publish writes the package file.
    p.download_url = v.download_url.value_or("../packages/" + package_file(plugin, v));
  }
  m.platforms = {p};
  return m;
}

void CatalogWorld::publish(const std::vector<Plugin>& plugins) {
  models::PluginCatalogIndex index;
  for (const Plugin& plugin : plugins) {
    models::CatalogEntry entry;
    entry.plugin_id = plugin.id;
    entry.display_name = plugin.name;
    entry.manifest_url = plugin.id + "/manifest.json";
    index.plugins.push_back(entry);

    // The current version comes first, followed by the other versions.
    std::vector<PluginVersion> all{plugin.current};
    all.insert(all.end(), plugin.others.begin(), plugin.others.end());
    models::PluginManifest current = manifest_of(plugin, plugin.current);
    for (const PluginVersion& v : all) {
      if (v.type == models::PackageType::BundleDir) {
        fs::path bundle = root_ / "bundles" / plugin.id / v.version / v.bundle_folder.value_or(plugin.bundle_name);
        // The folder is removed first so a repeat publish leaves no files from an earlier one.
        fs::remove_all(bundle);
        fs::create_directories(bundle / "Contents" / "Linux-x86-64");
        write_file(bundle / "Contents" / "Info.plist", info_plist_of(plugin, v));
        write_file(bundle / "Contents" / "Linux-x86-64" / (plugin.name + ".ofx"), "code of " + plugin.id + " " + v.version);
      } else {
        write_file(root_ / "site" / "catalog" / "packages" / package_file(plugin, v), package_bytes(plugin, v));
      }
      // Comparing addresses skips the first element, the current version, which goes only into
      // manifest.json. Each other version gets its own manifest file and an entry in the list of
      // available versions.
      if (&v != &all.front()) {
        std::string file = plugin.id + "/manifest-" + v.version + ".json";
        write_file(root_ / "site" / "catalog" / file, json::to_string_pretty(manifest_of(plugin, v)));
        current.available_versions.push_back({v.version, std::nullopt, "manifest-" + v.version + ".json", {}});
      }
    }
    write_file(root_ / "site" / "catalog" / plugin.id / "manifest.json", json::to_string_pretty(current));
  }
  write_file(root_ / "site" / "catalog" / "index.json", json::to_string_pretty(index));
}

// Writes the cache straight to the data folder, without fetching. It uses a fixed timestamp and
// only each plugin's current manifest.
void CatalogWorld::write_cache(const std::vector<Plugin>& plugins) {
  catalog::CatalogCacheFile cache;
  cache.source = catalog_url_;
  cache.cached_at = "2025-01-15T10:00:00+00:00";
  for (const Plugin& plugin : plugins) {
    catalog::CachedCatalogPlugin item;
    item.entry.plugin_id = plugin.id;
    item.entry.display_name = plugin.name;
    item.entry.manifest_url = plugin.id + "/manifest.json";
    item.manifest = manifest_of(plugin, plugin.current);
    // Package sources are resolved against the URL the plugin's manifest has under publish.
    catalog::resolve_package_sources(item.manifest, site_url("catalog/" + plugin.id + "/manifest.json"));
    cache.plugins.push_back(item);
  }
  // A failed cache write throws, so setup stops at that point.
  if (!catalog::write_cache(data_dir() / "catalog-cache.json", cache)) throw std::runtime_error("cache");
}

}  // namespace test
