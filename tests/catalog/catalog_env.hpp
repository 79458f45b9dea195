// A temporary data directory (XDG_DATA_HOME), settings pointing at a catalog
// on a loopback server, and helpers to publish plugins there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace test {

class CatalogEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", data_.path().string());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy"})
      env_.unset(name);
    // A safety net: a request that strays to any host but the loopback one
    // goes to a proxy address where nothing listens, so no other host name
    // is ever looked up.
    env_.set("ALL_PROXY", "http://127.0.0.1:1").set("NO_PROXY", "127.0.0.1,localhost");
    server_.start();
  }

  void use_catalog(const std::string& url, settings::Channel channel = settings::Channel::Stable) {
    settings::Settings s;
    s.developer_mode = true;
    s.catalog_url = url;
    s.channel = channel;
    ASSERT_TRUE(settings::save(s));
  }
  std::string index_url() const { return server_.url("/c/index.json"); }
  std::string manifest_url(const std::string& id) const { return server_.url("/c/" + id + "/manifest.json"); }

  // The catalog index at /c/index.json listing `ids` with relative manifest
  // addresses ("<id>/manifest.json"), and each manifest at version 1.0.0
  // with its bundle under disk_.
  void publish(const std::vector<std::string>& ids) {
    std::vector<models::CatalogEntry> entries;
    for (const std::string& id : ids) {
      entries.push_back(entry(id, id + "/manifest.json"));
      put_manifest(manifest(id, "1.0.0", disk_.path().string()));
    }
    server_.put("/c/index.json", index_json(entries));
    use_catalog(index_url());
  }
  void put_manifest(const models::PluginManifest& m) {
    server_.put("/c/" + m.plugin_id + "/manifest.json", json::to_string_pretty(m));
  }

  std::filesystem::path data_dir() const { return data_ / "Vellmoor Plugins"; }
  std::filesystem::path cache_path() const { return data_dir() / "catalog-cache.json"; }

  ScopedEnv env_;
  TempDir data_;
  TempDir disk_;  // where bundles are installed
  CatalogServer server_;
};

// Standard error of `run()`.
template <class F>
std::string stderr_of(F&& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace test
