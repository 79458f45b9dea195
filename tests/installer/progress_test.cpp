// Progress events, the pace and the byte throttle, and the paced local copy.
#include "installer/progress.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/transfer.hpp"
#include "progress_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::ProgressPhase;
using Clock = std::chrono::steady_clock;

// Accepted text is one optional leading plus sign followed by decimal digits up to UINT64_MAX.
// Anything else gives no pace: an empty string, a bare or doubled sign, a minus sign, surrounding
// spaces, a unit suffix, or a value one past UINT64_MAX.
TEST(ProgressPace, ParsesOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> pace;
  };
  const Case cases[] = {
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {" 250", std::nullopt},
      {"250 ", std::nullopt},
      {"250ms", std::nullopt},
      {"abc", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(installer::parse_pace(c.text), c.pace) << c.text;
}

// progress_pace reads VLR_PROGRESS_PACE_MS again on each call, so a change made to the environment
// mid-test takes effect at once. An unset or unparsable value gives a pace of 0.
TEST(ProgressPace, ReadsTheEnvironmentEveryTimeAndNeverOverflows) {
  test::ScopedEnv env;
  env.unset("VLR_PROGRESS_PACE_MS");
  EXPECT_EQ(installer::progress_pace(), 0ms);
  env.set("VLR_PROGRESS_PACE_MS", "250");
  EXPECT_EQ(installer::progress_pace(), 250ms);
  // The budget is three times the pace: 250 ms gives 750 ms.
  EXPECT_EQ(installer::pacing_budget(), 750ms);
  env.set("VLR_PROGRESS_PACE_MS", "250ms");
  EXPECT_EQ(installer::progress_pace(), 0ms);
  // Even for huge values, the pace stays above ten years and the budget is never below the pace.
  // Adding the budget to steady_clock::now() must not wrap past the clock's range.
  for (const char* huge : {"18446744073709551615", "6148914691236517206", "9223372036854775807"}) {
    env.set("VLR_PROGRESS_PACE_MS", huge);
    auto pace = installer::progress_pace();
    auto budget = installer::pacing_budget();
    EXPECT_GT(pace, std::chrono::hours(24 * 365 * 10)) << huge;
    EXPECT_GE(budget, pace) << huge;
    // The clocks can still add them to now() without wrapping.
    EXPECT_GT(Clock::now() + std::chrono::duration_cast<Clock::duration>(budget), Clock::now()) << huge;
  }
}

// Without byte counts, both byte fields are written as null. With received 10 and no total, only
// bytesTotal is null. Keys are camelCase and phases are lower camelCase names.
TEST(Progress, PayloadsCarryBytesOnlyWhenGiven) {
  test::ProgressRecorder sink;
  installer::Progress progress(sink, "com.example.grain");
  progress.emit(ProgressPhase::Preparing);
  progress.emit(ProgressPhase::Downloading, 10, std::nullopt);
  progress.emit(ProgressPhase::WaitingForAdmin);
  EXPECT_THAT(sink.payloads(),
              ::testing::ElementsAre(
                  R"({"pluginId":"com.example.grain","phase":"preparing","bytesReceived":null,"bytesTotal":null})",
                  R"({"pluginId":"com.example.grain","phase":"downloading","bytesReceived":10,"bytesTotal":null})",
                  R"({"pluginId":"com.example.grain","phase":"waitingForAdmin","bytesReceived":null,"bytesTotal":null})"));
}

// The sink throws on every event. The test passes only if emit keeps the exception from reaching
// the caller.
TEST(Progress, ASinkThatThrowsDoesNotStopTheAction) {
  installer::CallbackProgressSink sink([](const models::InstallProgress&) { throw std::runtime_error("closed"); });
  installer::Progress progress(sink, "p");
  progress.emit(ProgressPhase::Preparing);
  progress.emit(ProgressPhase::Verifying);
  SUCCEED();
}

// Trace with a 1000 ms pace. Preparing starts at 0. At 200 the change to Downloading waits 800, so
// Downloading starts at 1000. Its repeat at 1400 keeps that start, so Verifying waits 1000 - 400 =
// 600 and starts at 2000. At 3100 it has lasted 1100, so Extracting waits nothing. A hold right
// away waits the full 1000.
TEST(Progress, PhaseChangesWaitOutThePace) {
  test::ScopedEnv env;
  env.set("VLR_PROGRESS_PACE_MS", "1000");
  test::ProgressRecorder sink;
  test::ManualClock time;
  installer::Progress progress(sink, "p", time.clock());
  // How long a call waited.
  const auto waits = [&](const std::function<void()>& call) {
    const auto before = time.waited();
    call();
    return time.waited() - before;
  };

  EXPECT_EQ(waits([&] { progress.emit(ProgressPhase::Preparing); }), 0ms);  // the first emit never waits
  time.advance(200ms);
  EXPECT_EQ(waits([&] { progress.emit(ProgressPhase::Downloading, 0, 10); }), 800ms);  // what is left

  // Repeating the phase neither waits nor restarts its clock.
  time.advance(400ms);
  EXPECT_EQ(waits([&] { progress.emit(ProgressPhase::Downloading, 5, 10); }), 0ms);
  EXPECT_EQ(waits([&] { progress.emit(ProgressPhase::Verifying); }), 600ms);

  time.advance(1100ms);
  EXPECT_EQ(waits([&] { progress.emit(ProgressPhase::Extracting); }), 0ms);  // lasted long enough already
  EXPECT_EQ(waits([&] { progress.hold_current_phase(); }), 1000ms);
  EXPECT_EQ(sink.phases(), (std::vector<ProgressPhase>{ProgressPhase::Preparing, ProgressPhase::Downloading,
                                                       ProgressPhase::Verifying, ProgressPhase::Extracting}));
}

TEST(Progress, NoPaceNeverWaits) {
  // None of these values parses, so the pace is 0. Neither emit nor hold_current_phase (even
  // before any phase) may sleep.
  for (const char* value : {"", "abc", "-5", " 250", "250ms", "99999999999999999999999"}) {
    test::ScopedEnv env;
    env.set("VLR_PROGRESS_PACE_MS", value);
    test::ProgressRecorder sink;
    test::ManualClock time;
    installer::Progress progress(sink, "p", time.clock());
    progress.hold_current_phase();  // nothing reported yet
    for (auto phase : {ProgressPhase::Preparing, ProgressPhase::Verifying, ProgressPhase::Extracting,
                       ProgressPhase::WaitingForAdmin, ProgressPhase::Installing})
      progress.emit(phase);
    progress.hold_current_phase();
    EXPECT_EQ(time.waited(), 0ms) << value;
  }
}

// The byte counts of one Downloading event; the defaulted == lets gmock's ElementsAre compare
// them.
struct Bytes {
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> total;
  bool operator==(const Bytes&) const = default;
};

// Keeps only Downloading events, in arrival order, dropping other phases.
std::vector<Bytes> byte_events(const test::ProgressRecorder& sink) {
  std::vector<Bytes> out;
  for (const auto& e : sink.events())
    if (e.progress.phase == ProgressPhase::Downloading) out.push_back({e.progress.bytes_received, e.progress.bytes_total});
  return out;
}

// gtest finds this overload by argument-dependent lookup and prints a Bytes as "received/total",
// with "null" for a missing count.
void PrintTo(const Bytes& b, std::ostream* os) {
  *os << (b.received ? std::to_string(*b.received) : "null") << "/" << (b.total ? std::to_string(*b.total) : "null");
}

// Trace: begin reports 0/1000 at 0 ms. Nine 100-byte chunks arrive within 90 ms, so none is
// reported. At 100 ms the empty chunk passes the time test and reports 900/1000. The next 50 bytes
// come 0 ms later and stay silent. The last 50 reach 1000 and force an event, and finish reports
// 1000/1000 again.
TEST(ByteProgress, ThrottlesToOneEventPerHundredMilliseconds) {
  test::ProgressRecorder sink;
  test::ManualClock time;
  installer::Progress progress(sink, "p", time.clock());
  auto bytes = installer::ByteProgress::begin(progress, 1000);
  for (int i = 0; i < 9; ++i) {
    bytes.advance(100);  // chunks closer together than 100 ms: no events
    time.advance(10ms);
  }
  time.advance(10ms);
  bytes.advance(0);  // the time test runs even for an empty chunk
  bytes.advance(50);
  bytes.advance(50);  // reaches the total: forced
  bytes.finish();
  EXPECT_THAT(byte_events(sink), ::testing::ElementsAre(Bytes{0, 1000}, Bytes{900, 1000}, Bytes{1000, 1000},
                                                        Bytes{1000, 1000}));
}

// With an unknown total, chunks still report once 100 ms have passed (20/null). finish then gives
// the received count as the total (20/20).
TEST(ByteProgress, UnknownAndZeroTotals) {
  test::ProgressRecorder sink;
  test::ManualClock time;
  installer::Progress progress(sink, "p", time.clock());
  auto unknown = installer::ByteProgress::begin(progress, std::nullopt);
  unknown.advance(10);
  time.advance(100ms);
  unknown.advance(10);
  unknown.finish();
  EXPECT_THAT(byte_events(sink), ::testing::ElementsAre(Bytes{0, std::nullopt}, Bytes{20, std::nullopt},
                                                        Bytes{20, 20}));

  test::ProgressRecorder zero_sink;
  installer::Progress zero_progress(zero_sink, "p");
  // A total of 0 is never reached, so advance(5) forces nothing. finish keeps the known total of
  // 0, giving 5/0.
  auto zero = installer::ByteProgress::begin(zero_progress, 0);
  zero.advance(5);  // a zero total is never "reached"
  zero.finish();
  EXPECT_THAT(byte_events(zero_sink), ::testing::ElementsAre(Bytes{0, 0}, Bytes{5, 0}));

  test::ProgressRecorder big_sink;
  installer::Progress big_progress(big_sink, "p");
  auto big = installer::ByteProgress::begin(big_progress, std::nullopt);
  big.advance(UINT64_MAX - 1);
  // Received stops at UINT64_MAX instead of wrapping.
  big.advance(10);  // saturates
  EXPECT_EQ(big.received(), UINT64_MAX);
}

// --- local copy ------------------------------------------------------------

TEST(LocalCopy, UnpacedCopyIsOneChunkWithThreeEvents) {
  // With no pace, the whole file goes in one chunk that reaches the total. That gives three
  // events: begin, the forced event at 48000, and finish.
  test::ScopedEnv env;
  env.unset("VLR_PROGRESS_PACE_MS");
  test::TempDir dir;
  std::string data(48'000, 'p');
  ASSERT_TRUE(test::write_file(dir / "pkg", data));
  test::ProgressRecorder sink;
  installer::Progress progress(sink, "p");
  ASSERT_TRUE(installer::copy_file_with_progress(dir / "pkg", dir / "copy", progress));
  EXPECT_EQ(test::read_file(dir / "copy"), data);
  EXPECT_THAT(byte_events(sink), ::testing::ElementsAre(Bytes{0, 48'000}, Bytes{48'000, 48'000},
                                                        Bytes{48'000, 48'000}));
}

// A 1000 ms pace spreads the copy over a 3 s budget. Events fall only on 2000-byte chunk
// boundaries, and at least ten are seen.
TEST(LocalCopy, PacedCopyIsSpreadOverThreeTimesThePace) {
  test::ScopedEnv env;
  env.set("VLR_PROGRESS_PACE_MS", "1000");
  test::TempDir dir;
  std::string data(48'000, 'q');
  ASSERT_TRUE(test::write_file(dir / "pkg", data));
  test::ProgressRecorder sink;
  test::ManualClock time;
  installer::Progress progress(sink, "p", time.clock());
  ASSERT_TRUE(installer::copy_file_with_progress(dir / "pkg", dir / "copy", progress));
  EXPECT_NEAR(std::chrono::duration<double>(time.waited()).count(), 3.0, 0.001);
  EXPECT_EQ(test::read_file(dir / "copy"), data);

  auto events = byte_events(sink);
  ASSERT_GE(events.size(), 10u);
  EXPECT_EQ(events.front(), (Bytes{0, 48'000}));
  EXPECT_EQ(events.back(), (Bytes{48'000, 48'000}));
  for (const Bytes& b : events) EXPECT_EQ(*b.received % 2000, 0u) << "chunks are 48000 / 24 bytes";
}

// A package file that grows past the limit while it is copied: the copy
// stops there. It grows while the paced copy waits between its chunks.
TEST(LocalCopy, AFileGrowingPastTheLimitStopsTheCopy) {
  test::ScopedEnv env;
  env.set("VLR_PROGRESS_PACE_MS", "1000");
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "pkg", std::string(48'000, 'g')));
  test::ProgressRecorder sink;
  test::ManualClock time;
  base::SteadyClock clock = time.clock();
  std::size_t grown = 0;
  // Copies the clock's own sleep into the lambda before replacing sleep_for; calling
  // clock.sleep_for inside would call this lambda again. After each paced wait, up to five appends
  // of 2000 bytes grow the source from 48000 toward 58000.
  clock.sleep_for = [&, wait = clock.sleep_for](base::SteadyClock::duration d) {
    wait(d);
    if (grown >= 10'000) return;
    std::ofstream(dir / "pkg", std::ios::binary | std::ios::app) << std::string(2'000, 'g');
    grown += 2'000;
  };
  installer::Progress progress(sink, "p", clock);
  // 48000 bytes are under the 50000 limit at the start. The copy fails only once the growth
  // carries the read past the limit, and the partial copy stays within it.
  auto r = installer::copy_file_with_progress(dir / "pkg", dir / "copy", progress, 50'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The download was interrupted: the file exceeds the limit of 50000 bytes");
  EXPECT_LE(fs::file_size(dir / "copy"), 50'000u);
}

TEST(LocalCopy, EmptyFileAndRefusedSources) {
  test::ScopedEnv env;
  env.set("VLR_PROGRESS_PACE_MS", "1000");
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "empty", ""));
  test::ProgressRecorder sink;
  test::ManualClock time;
  installer::Progress progress(sink, "p", time.clock());
  // An empty file gets only the begin and finish events, 0/0 each, and no paced waits.
  ASSERT_TRUE(installer::copy_file_with_progress(dir / "empty", dir / "copy", progress));
  EXPECT_EQ(time.waited(), 0ms);  // nothing to pace (a paced copy takes 3 s)
  EXPECT_THAT(byte_events(sink), ::testing::ElementsAre(Bytes{0, 0}, Bytes{0, 0}));

  // A device, a FIFO, a folder and a missing path are all refused before any Downloading event.
  // Each case gets a fresh recorder so that this can be checked.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path source;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "Failed to read /dev/zero: Not a regular file"},
      {dir / "fifo", "Failed to read " + (dir / "fifo").string() + ": Not a regular file"},
      {dir / "folder", "Failed to read " + (dir / "folder").string() + ": Not a regular file"},
      {dir / "missing", "Failed to read " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    test::ProgressRecorder none;
    installer::Progress p(none, "p");
    auto r = installer::copy_file_with_progress(c.source, dir / "copy2", p);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(none.events().empty()) << "no downloading event before the copy starts";
  }

  ASSERT_TRUE(test::write_file(dir / "src", "x"));
  ASSERT_TRUE(test::write_file(dir / "file", "x"));
  // The destination's parent is a regular file, so creating the copy fails with ENOTDIR's message.
  auto r = installer::copy_file_with_progress(dir / "src", dir / "file" / "dest", progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to create the download file: Not a directory");
}

}  // namespace
