// A complete little world for plugin actions: a data directory and a
// private TMPDIR, the fake authorisation agent on PATH, and a plugin catalog
// (index, manifests and packages) served from a loopback HTTP server or read
// from local files. Changes the environment: one test per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_pkexec.hpp"
#include "models/catalog.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace test {

struct PluginVersion {
  std::string version = "1.2.0";
  models::PackageType type = models::PackageType::Zip;
  // What the bundle inside the package says about itself.
  std::optional<std::string> bundle_folder{};      // default: the plugin's bundle name
  std::optional<std::string> plist_identifier{};   // default: the plugin's identifier
  std::optional<std::string> info_plist{};         // the whole Contents/Info.plist, replacing the above
  // Package address in the manifest; default "packages/<file>", relative to
  // the manifest (a "bundleDir" package: the bundle folder's absolute path).
  std::optional<std::string> download_url{};
  std::optional<std::string> sha256{};             // default: the real digest
  std::optional<std::string> package{};            // package bytes; default: built from the fields above
};

struct Plugin {
  std::string id = "com.vellmoor.grain";
  std::string name = "Grain";
  std::string bundle_name = "Grain.ofx.bundle";
  std::string identifier = "com.vellmoor.grain";
  std::optional<std::string> install_path{};  // default: the world's plugin folder
  std::vector<std::string> hosts{};
  PluginVersion current{};
  std::vector<PluginVersion> others{};  // listed under availableVersions
};

class CatalogWorld {
 public:
  enum class Source { Http, LocalFiles };
  explicit CatalogWorld(Source source = Source::Http);

  // Writes (replacing) the index, the manifests and the packages.
  void publish(const std::vector<Plugin>& plugins);

  // The catalog address in force (stored in the settings, developer mode on).
  const std::string& catalog_url() const { return catalog_url_; }
  // Stops the loopback server: the catalog becomes unreachable.
  void go_offline() { server_.stop(); }
  // Writes catalog-cache.json from what is published now.
  void write_cache(const std::vector<Plugin>& plugins);

  std::filesystem::path plugins_dir() const { return root_ / "plugins"; }
  std::filesystem::path data_dir() const { return root_ / "data" / "Vellmoor Plugins"; }
  std::filesystem::path tmp_dir() const { return root_ / "tmp"; }
  std::filesystem::path site_dir() const { return root_ / "site"; }
  const std::filesystem::path& root() const { return root_.path(); }
  // The bundle folder a plugin is installed to.
  std::filesystem::path bundle_path(const Plugin& plugin) const;
  FakePkexec& agent() { return agent_; }
  ScopedEnv& env() { return env_; }

  // The manifest published for `plugin` (addresses as written).
  models::PluginManifest manifest_of(const Plugin& plugin, const PluginVersion& version) const;
  // Bytes of the package of one version.
  std::string package_bytes(const Plugin& plugin, const PluginVersion& version) const;

 private:
  std::string package_file(const Plugin& plugin, const PluginVersion& version) const;
  std::string site_url(const std::string& path) const;

  // Folders the tests make are 0755 whatever the caller's umask: under
  // umask 002 with a primary group shared with other accounts, the
  // install-folder check would refuse them.
  ScopedUmask umask_{022};
  TempDir root_;
  ScopedEnv env_;
  FakePkexec agent_;
  LoopbackServer server_;
  Source source_;
  std::string catalog_url_;
};

}  // namespace test
