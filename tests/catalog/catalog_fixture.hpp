// Catalog documents for tests, and a loopback server that serves them with
// per-path status, delay and request log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "models/catalog.hpp"
#include "support/loopback_server.hpp"

namespace test {

// A Linux x86_64 tar.gz package. Its checksum is 64 'a' characters, the length of a hex SHA-256
// digest. Its download address is relative unless one is given, so a reader resolves it against
// the manifest's own address.
inline models::PlatformPackage linux_package(const std::string& install_path, const std::string& bundle,
                                             const std::string& download = "pkg.tar.gz") {
  models::PlatformPackage p;
  p.platform = "linux";
  p.arch = "x86_64";
  p.download_url = download;
  p.sha256 = std::string(64, 'a');
  p.package_type = models::PackageType::TarGz;
  p.bundle_name = bundle;
  p.bundle_identifier = "com.example." + bundle;
  p.install_path = install_path;
  return p;
}

// The same package marked for macOS arm64. Tests use it to give a manifest no package for linux
// x86_64.
inline models::PlatformPackage other_package() {
  models::PlatformPackage p = linux_package("/opt", "Mac.ofx.bundle");
  p.platform = "macos";
  p.arch = "arm64";
  return p;
}

// A manifest with a single Linux package whose bundle is <id>.ofx.bundle under install_path. Tests
// create that folder to put the plugin on disk.
inline models::PluginManifest manifest(const std::string& id, const std::string& version,
                                       const std::string& install_path = "/usr/OFX/Plugins") {
  models::PluginManifest m;
  m.plugin_id = id;
  m.display_name = "Name of " + id;
  m.version = version;
  m.release_notes = {"Notes for " + version};
  m.platforms = {linux_package(install_path, id + ".ofx.bundle")};
  return m;
}

// Manifest addresses are usually relative, as in "<id>/manifest.json", so they resolve against the
// index address.
inline models::CatalogEntry entry(const std::string& id, const std::string& manifest_url) {
  models::CatalogEntry e;
  e.plugin_id = id;
  e.display_name = "Index name of " + id;
  e.manifest_url = manifest_url;
  return e;
}

// The generation time is fixed, so the same entries always give the same document text.
inline std::string index_json(const std::vector<models::CatalogEntry>& entries) {
  models::PluginCatalogIndex index;
  index.generated_at = "2025-01-15T10:00:00Z";
  index.plugins = entries;
  return json::to_string_pretty(index);
}

// Serves registered documents on 127.0.0.1; unknown paths answer 404.
class CatalogServer {
 public:
  // What one path answers with: a status, a body, and a delay that is waited out after the lock is
  // released.
  struct Document {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // One request as received. It is recorded before any hold or lookup, so requests for unknown
  // paths are counted too.
  struct Seen {
    std::string path;
    std::string user_agent;
    std::string cache_control;
  };

  explicit CatalogServer(int threads = 32) : server_(threads) {
    // A single handler serves every GET path.
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Document doc;
      bool found = false;
      {
        std::unique_lock lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
        // A matching request counts itself and wakes the others. It then waits until hold_until_
        // requests have arrived or the wait times out. wait_for releases the mutex while it waits,
        // so other requests can get in and count themselves.
        const bool held = !hold_part_.empty() && req.path.find(hold_part_) != std::string::npos;
        if (held) {
          ++arrived_;
          cv_.notify_all();
          if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= hold_until_; }))
            hold_timed_out_ = true;
        }
        // The document is copied while the lock is held. The delay and the reply then run without
        // the lock, so delayed requests are answered in parallel.
        auto it = docs_.find(req.path);
        if (it != docs_.end()) {
          doc = it->second;
          found = true;
        }
      }
      if (doc.delay.count() > 0) std::this_thread::sleep_for(doc.delay);
      if (!found) {
        res.status = 404;
        return;
      }
      res.status = doc.status;
      res.set_content(doc.body, "application/json");
    });
  }

  ~CatalogServer() { server_.stop(); }
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  void start() { server_.start(); }
  void stop() { server_.stop(); }
  std::string url(const std::string& path) const { return server_.url(path); }

  void put(const std::string& path, std::string body, int status = 200,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    // This replaces any earlier document at that path, and the next request sees the new one.
    docs_[path] = Document{status, std::move(body), delay};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    docs_.erase(path);
  }
  // Requests whose path contains `part` are not answered before `count` of
  // them have arrived (at most ten seconds).
  void hold_until(int count, std::string part) {
    std::lock_guard lock(mutex_);
    hold_until_ = count;
    hold_part_ = std::move(part);
  }
  // Whether a held request gave up waiting for the others.
  bool hold_timed_out() const {
    std::lock_guard lock(mutex_);
    return hold_timed_out_;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counting works on a snapshot from seen(), so the lock is taken only once.
  int count(const std::string& path) const {
    int n = 0;
    for (const Seen& s : seen())
      if (s.path == path) ++n;
    return n;
  }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Document> docs_;
  std::vector<Seen> seen_;
  // The number of held requests so far. This field and those below it are read and written only
  // under mutex_.
  int arrived_ = 0;
  int hold_until_ = 0;
  std::string hold_part_;
  // Set by any held request whose wait expired, and never cleared.
  bool hold_timed_out_ = false;
};

}  // namespace test
