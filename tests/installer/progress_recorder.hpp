// A progress sink that records every event with the time it arrived.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "installer/progress.hpp"
#include "json/json.hpp"

namespace test {

class ProgressRecorder final : public installer::ProgressSink {
 public:
  struct Event {
    models::InstallProgress progress;
    std::chrono::steady_clock::time_point at;
  };

  void send_progress(const models::InstallProgress& progress) override {
    std::lock_guard lock(mutex_);
    events_.push_back({progress, std::chrono::steady_clock::now()});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The phases in order, consecutive repeats folded, for one plugin (all
  // plugins when empty).
  std::vector<models::ProgressPhase> phases(const std::string& plugin_id = {}) const {
    std::vector<models::ProgressPhase> out;
    for (const Event& e : events()) {
      if (!plugin_id.empty() && e.progress.plugin_id != plugin_id) continue;
      if (out.empty() || out.back() != e.progress.phase) out.push_back(e.progress.phase);
    }
    return out;
  }

  // Every event as its JSON payload.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(json::to_string(e.progress));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A clock for installer::Progress that moves only when the test advances it
// or when the code under test waits, which it then does at once; it adds up
// those waits. One thread at a time.
class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  base::SteadyClock clock() {
    return {[this] { return now_; },
            [this](Duration d) {
              now_ += d;
              waited_ += d;
            }};
  }
  void advance(Duration d) { now_ += d; }
  Duration waited() const { return waited_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  Duration waited_{};
};

}  // namespace test
