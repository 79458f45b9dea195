// Progress of one plugin action, sent to the page as "plugin-progress"
// events: the phase the action is in and, while a package file arrives, the
// bytes received. An optional minimum time per phase, the progress pace
// (environment variable VLR_PROGRESS_PACE_MS, milliseconds, default 0), keeps
// each phase visible that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "models/records.hpp"

namespace installer {

// The name of the event that carries a models::InstallProgress.
inline constexpr std::string_view PROGRESS_EVENT = "plugin-progress";

// Where progress events go. The window shell sends each one to every window
// as PROGRESS_EVENT with the record's JSON as payload; tests collect them.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Delivers one event. Called from worker threads; may be called by several
  // actions at once. A failure to deliver is the sink's to swallow.
  virtual void send_progress(const models::InstallProgress& progress) = 0;
};

// A sink that hands every event to a function.
class CallbackProgressSink final : public ProgressSink {
 public:
  explicit CallbackProgressSink(std::function<void(const models::InstallProgress&)> callback)
      : callback_(std::move(callback)) {}
  void send_progress(const models::InstallProgress& progress) override {
    if (callback_) callback_(progress);
  }

 private:
  std::function<void(const models::InstallProgress&)> callback_;
};

// The progress pace read from VLR_PROGRESS_PACE_MS now (read on every call):
// an optional "+" and ASCII digits only, at most 18446744073709551615;
// anything else, or no variable, is zero. Paces beyond what the clocks can
// count (centuries) are held at that limit.
std::chrono::milliseconds progress_pace();

// The pace of a text as above, unclamped: nullopt when invalid.
std::optional<std::uint64_t> parse_pace(std::string_view text);

// Three times the pace, saturating: the time a local package copy is spread
// over.
std::chrono::milliseconds pacing_budget();

struct PhaseClock {
  std::optional<models::ProgressPhase> phase;
  std::optional<std::chrono::steady_clock::time_point> phase_started;
};

// One per action; passed by reference to the steps that report. The pace,
// the byte throttle and the paced local copy read and wait on `clock`.
class Progress {
 public:
  Progress(ProgressSink& sink, std::string plugin_id, base::SteadyClock clock = {})
      : sink_(sink), plugin_id_(std::move(plugin_id)), clock_source_(std::move(clock)) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Reports a phase (byte counts only with "downloading"). A change of phase
  // first waits until the current phase has lasted the pace; repeating the
  // current phase neither waits nor restarts its clock. Never fails.
  void emit(models::ProgressPhase phase, std::optional<std::uint64_t> bytes_received = std::nullopt,
            std::optional<std::uint64_t> bytes_total = std::nullopt);

  // Blocks until the current phase has lasted the pace; at once when nothing
  // was reported yet or the pace is zero. Called at the end of a successful
  // action.
  void hold_current_phase();

  const std::string& plugin_id() const { return plugin_id_; }
  const base::SteadyClock& clock() const { return clock_source_; }

 private:
  ProgressSink& sink_;
  std::string plugin_id_;
  base::SteadyClock clock_source_;
  std::mutex mutex_;
  // The phase reported last and when it began.
  PhaseClock current_phase_;
};

// Byte counts of one transfer during "downloading": at most one event per
// 100 ms, plus one when a known total is reached and one at the end.
class ByteProgress {
 public:
  // Emits "downloading" with 0 bytes and `total`.
  static ByteProgress begin(Progress& progress, std::optional<std::uint64_t> total);

  // Adds a chunk (saturating) and emits when the throttle allows.
  void advance(std::uint64_t bytes);
  // Emits the final counts; an unknown total becomes the received count.
  void finish();

  std::uint64_t received() const { return received_; }

 private:
  ByteProgress(Progress& progress, std::optional<std::uint64_t> total)
      : progress_(&progress), total_(total), last_emit_(progress.clock().now()) {}

  Progress* progress_;
  std::optional<std::uint64_t> total_;
  std::chrono::steady_clock::time_point last_emit_;
  std::uint64_t received_ = 0;
};

}  // namespace installer
