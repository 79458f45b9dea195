// A window with the real command bridge and the application's command
// handler, for tests that call page commands the way the page does and see
// exactly what the page receives.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_handler.hpp"
#include "shell/shell_harness.hpp"

namespace test {

// The link opener, recording what it is asked to open; fails with `failure`
// when that is set.
class RecordingOpener final : public shell::Opener {
 public:
  base::Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return base::fail(failure_);
    opened_.emplace_back(url);
    return {};
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string failure_;
};

// How one call settled: resolved with a value (as JSON text) or rejected
// (with the rejection string as it stands).
struct Settled {
  bool ok = false;
  std::string text;
  friend bool operator==(const Settled&, const Settled&) = default;
};
inline Settled resolved(std::string json) { return {true, std::move(json)}; }
inline Settled rejected(std::string text) { return {false, std::move(text)}; }
void PrintTo(const Settled& s, std::ostream* os);

class CommandSurface : public ShellTest {
 protected:
  // HOME in the temporary folder, no proxies, and a blank update feed
  // unless a test sets another host.
  void SetUp() override;

  // Builds the shell with the link opener and the command handler.
  void start();

  // Calls a page command through the page's script interface and waits for
  // it to settle. `args_js` is a JavaScript expression.
  Settled call(const std::string& command, const std::string& args_js = "{}");
  // Whether the page's colour scheme is dark.
  bool page_prefers_dark();

  std::filesystem::path data_dir() const { return dir_ / "data" / "Vellmoor Plugins"; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
  void write_data_file(const std::string& name, const std::string& text);
  // Developer mode on and the catalog at `url`.
  void use_catalog(const std::string& url);

  app::CommandEnv command_env_;
  app_update::Host update_host_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

}  // namespace test
