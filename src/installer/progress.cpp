/*
 * Reports one action's phases to a sink and reads a minimum time per phase, the pace, from the
 * environment on each call. Before a new phase is recorded, emit waits on the action's own clock
 * until the current phase has lasted the pace. The phase and its start time are read and written
 * under the mutex, but the waiting and the sending happen outside it. ByteProgress sends byte
 * counts during downloading through emit, at most once per interval, plus once when a known total
 * is reached and once more from finish.
 */
#include "installer/progress.hpp"

#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace installer {

namespace {

using Clock = std::chrono::steady_clock;

// The longest pace the clocks can take three times over without overflowing
// their nanosecond counts: about 30 years.
constexpr std::uint64_t kMaxPaceMs = std::uint64_t{30} * 365 * 24 * 3600 * 1000;

// This is the least time advance leaves between two byte events.
constexpr auto kByteEventInterval = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::uint64_t> parse_pace(std::string_view text) {
  // The sign is stripped first, so a lone "+" becomes empty and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This refuses the digit that would overflow: for "18446744073709551616", value
    // 1844674407370955161 exceeds (max - 6) / 10 = 1844674407370955160, so the result is nullopt.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::chrono::milliseconds progress_pace() {
  const char* raw = std::getenv("VLR_PROGRESS_PACE_MS");
  if (!raw || !base::is_valid_utf8(raw)) return std::chrono::milliseconds(0);
  std::uint64_t ms = parse_pace(raw).value_or(0);
  // Clamping before the signed cast keeps the count within int64 and lets pacing_budget triple it
  // safely.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxPaceMs)));
}

std::chrono::milliseconds pacing_budget() {
  auto pace = static_cast<std::uint64_t>(progress_pace().count());
  // For example, a pace of 500 ms gives a budget of 1500 ms.
  std::uint64_t budget = pace > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : pace * 3;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(budget, 3 * kMaxPaceMs)));
}

void Progress::emit(models::ProgressPhase phase, std::optional<std::uint64_t> bytes_received,
                    std::optional<std::uint64_t> bytes_total) {
  std::optional<models::ProgressPhase> current;
  {
    std::lock_guard lock(mutex_);
    current = current_phase_.phase;
  }
  // On the first call current is nullopt, so any phase counts as a change and starts the clock.
  if (current != phase) {
    // This must run before the new phase is stored so that it measures the old one, and without
    // the lock held, because it locks mutex_ itself.
    hold_current_phase();
    std::lock_guard lock(mutex_);
    current_phase_.phase = phase;
    current_phase_.phase_started = clock_source_.now();
  }
  models::InstallProgress event;
  event.plugin_id = plugin_id_;
  event.phase = phase;
  event.bytes_received = bytes_received;
  event.bytes_total = bytes_total;
  try {
    sink_.send_progress(event);
  } catch (...) {
    // An event that cannot be delivered is dropped; the action goes on.
  }
}

void Progress::hold_current_phase() {
  std::optional<Clock::time_point> started;
  {
    std::lock_guard lock(mutex_);
    started = current_phase_.phase_started;
  }
  if (!started) return;
  auto pace = progress_pace();
  auto elapsed = clock_source_.now() - *started;
  // For example, with a pace of 300 ms and 120 ms elapsed, it sleeps 180 ms; with no pace it never
  // sleeps.
  if (pace > elapsed) clock_source_.sleep_for(pace - elapsed);
}

ByteProgress ByteProgress::begin(Progress& progress, std::optional<std::uint64_t> total) {
  progress.emit(models::ProgressPhase::Downloading, 0, total);
  return ByteProgress(progress, total);
}

void ByteProgress::advance(std::uint64_t bytes) {
  received_ = bytes > std::numeric_limits<std::uint64_t>::max() - received_ ? std::numeric_limits<std::uint64_t>::max()
                                                                            : received_ + bytes;
  auto now = progress_->clock().now();
  // A total of 0 is excluded because received_ >= 0 would otherwise send an event for every chunk.
  bool reached = total_ && *total_ != 0 && received_ >= *total_;
  bool due = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emit_) >= kByteEventInterval;
  if (reached || due) {
    progress_->emit(models::ProgressPhase::Downloading, received_, total_);
    last_emit_ = now;
  }
}

void ByteProgress::finish() {
  // This keeps bytes_total equal to bytes_received in the final event.
  if (!total_) total_ = received_;
  progress_->emit(models::ProgressPhase::Downloading, received_, total_);
  last_emit_ = progress_->clock().now();
}

}  // namespace installer
