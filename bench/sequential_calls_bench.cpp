// Latency of page calls that come one at a time, as when the page answers a
// click: `calls` times, one "preferences" call (the command body, on the
// page commands' task pool, in a temporary data folder) and the wait for
// its answer before the next. With `burst`, that many calls first start at
// once (the workers and arenas of a burst stay behind), and the timing
// begins once the pool is idle again. With `holes`, the heap first gets
// that many MiB of free 8 KiB blocks between used ones, as a long-running
// program's heap has: malloc_trim walks every free block each time it runs,
// so the holes give it the cost it has in the application.
//
// It prints the 50th and 99th percentile and the longest of the calls, and
// how many times glibc's malloc_trim ran while they did, with the longest
// of those runs, and how many times in the `after` seconds after them (10
// by default). The trims are counted by wrapping malloc_trim itself, so the
// count does not depend on what the pool reports. A failed call makes the
// exit status 1.
//
//   build/bench/sequential_calls_bench [calls] [burst] [holes] [after]
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/task_pool.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> trims{0};
std::atomic<Clock::rep> longest_trim{0};

// The answers of calls started and not yet waited for.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  int failed = 0;

  void add(const app::Answer& answer) {
    std::lock_guard lock(mutex);
    ++done;
    if (!answer) ++failed;
    changed.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done >= n; });
  }
};

void call_preferences(app::TaskPool& pool, Answers& answers) {
  pool.spawn([&answers] { answers.add(app::commands::preferences()); });
}

void settle(app::TaskPool& pool) {
  while (pool.idle_workers() != pool.workers()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Every malloc_trim of the program, counted and timed on the way to glibc's.
extern "C" int malloc_trim(size_t pad) {
  using Trim = int (*)(size_t);
  static const auto real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  const auto start = Clock::now();
  const int released = real ? real(pad) : 0;
  const Clock::rep took = (Clock::now() - start).count();
  Clock::rep longest = longest_trim.load();
  while (took > longest && !longest_trim.compare_exchange_weak(longest, took)) {
  }
  ++trims;
  return released;
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 0;
  const int holes_mib = argc > 3 ? std::atoi(argv[3]) : 0;
  const int after_s = argc > 4 ? std::atoi(argv[4]) : 10;
  if (calls <= 0 || burst < 0 || holes_mib < 0 || after_s < 0 || argc > 5) {
    std::fprintf(stderr, "usage: %s [calls] [burst] [holes] [after]\n", argv[0]);
    return 2;
  }
  constexpr std::size_t kBlock = 8 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks(static_cast<std::size_t>(holes_mib) * 2 * 1024 * 1024 / kBlock);
  for (auto& block : blocks) {
    block = std::make_unique<char[]>(kBlock);
    block[0] = 1;
  }
  for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);

  app::TaskPool& pool = app::TaskPool::shared();
  if (burst > 0) {
    Answers answers;
    for (int i = 0; i < burst; ++i) call_preferences(pool, answers);
    answers.wait_for(burst);
    settle(pool);
  }

  const int trims_before = trims.load();
  longest_trim = 0;
  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(calls));
  Answers answers;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call_preferences(pool, answers);
    answers.wait_for(i + 1);
    took.push_back(ms(Clock::now() - start));
  }
  const int trims_during = trims.load() - trims_before;
  const double longest_trim_ms = ms(Clock::duration(longest_trim.load()));

  std::sort(took.begin(), took.end());
  auto percentile = [&](double p) {
    return took[std::min(took.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(took.size())))];
  };
  std::printf("%d calls one at a time", calls);
  if (burst > 0) std::printf(" after a burst of %d", burst);
  if (holes_mib > 0) std::printf(" with %d MiB of holes in the heap", holes_mib);
  std::printf(": p50 %.3f ms, p99 %.3f ms, max %.3f ms; %d failed\n", percentile(50), percentile(99), took.back(),
              answers.failed);
  std::printf("malloc_trim ran %d times during the calls (longest %.3f ms)\n", trims_during, longest_trim_ms);
  std::this_thread::sleep_for(std::chrono::seconds(after_s));
  std::printf("and %d times in the %d s after them\n", trims.load() - trims_before - trims_during, after_s);
  return answers.failed == 0 ? 0 : 1;
}
