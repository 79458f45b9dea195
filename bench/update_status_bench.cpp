// Memory of bursts of update checks: `bursts` times, `calls` checks of
// "app_update_status" start at once on the page commands' task pool against
// an HTTPS feed on 127.0.0.1 (signed by a throw-away test authority that the
// updater trusts besides the system store), as when the page fires many
// calls together. For each burst it prints the peak of the heap in use
// while the burst runs (sampled every 50 ms), and, once every call has been
// answered and the pool has fallen idle and handed the freed memory back,
// the heap still in use, the heap the allocator keeps from the system and
// the resident set size, with the time from the last answer to the release
// and how many checks failed. A program that gives its memory back ends
// each burst near where it began. The text of every distinct failure goes
// to standard error, and a failed check makes the exit status 1: the feed
// is healthy, so every check must find the newer release.
//
// With "retire" it then waits for the idle workers to end (30 s) and
// prints the same figures once more.
//
//   build/bench/update_status_bench [calls] [bursts] [retire]
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/task_pool.hpp"
#include "app_update/app_update.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Reading the heap (mallinfo2) walks every arena under its lock, which
// costs more the more threads have allocated; sampling much more often
// than this would have the sampler take most of the program's time.
constexpr auto kSampleEvery = std::chrono::milliseconds(50);

// Bytes handed out by malloc now, and bytes it holds from the system.
struct Heap {
  double in_use = 0;
  double held = 0;
};

Heap heap_now() {
  const struct mallinfo2 info = ::mallinfo2();
  return {static_cast<double>(info.uordblks + info.hblkhd), static_cast<double>(info.arena + info.hblkhd)};
}

double rss_now() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const int bursts = argc > 2 ? std::atoi(argv[2]) : 10;
  const bool retire = argc > 3 && std::string(argv[3]) == "retire";
  if (calls <= 0 || bursts <= 0) {
    std::fprintf(stderr, "usage: %s [calls] [bursts] [retire]\n", argv[0]);
    return 2;
  }
  // Loopback requests never go through a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::unsetenv(name);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  test::TempDir dir;
  const test::TestCa ca = test::make_test_ca(dir.path());
  test::LoopbackServer server(ca.server, 64);
  const std::string feed =
      R"({"version": "9.0.0", "notes": "A newer release", "platforms": {"linux-x86_64-appimage": )"
      R"({"url": "https://127.0.0.1/package.AppImage", "signature": "c2ln"}}})";
  server.http().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed, "application/json");
  });
  server.start();

  app_update::Host host;
  host.feed_url = server.url("/latest.json");
  host.updater.current_version = "0.5.0";
  host.updater.bundle_type = "appimage";
  host.updater.extra_roots_pem = ca.ca_pem;
  if (app_update::status(host).kind != app_update::AppUpdateStatus::Kind::Available) {
    std::fprintf(stderr, "the loopback feed does not answer as expected\n");
    return 1;
  }

  app::TaskPool& pool = app::TaskPool::shared();
  const app::TaskPool::Release release_policy;
  auto wait_idle = [&] {
    while (pool.idle_workers() != pool.workers()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Every worker idle, then the release of freed memory that follows a
  // burst, if it comes; answers the seconds waited for it ("none" when it
  // did not come).
  auto settle = [&](std::size_t releases_before) {
    wait_idle();
    const auto idle = std::chrono::steady_clock::now();
    const auto limit = idle + release_policy.quiet + release_policy.interval + std::chrono::seconds(1);
    while (pool.releases() == releases_before && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pool.releases() == releases_before) return std::string("none");
    char text[32];
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - idle;
    std::snprintf(text, sizeof text, "%.1f", waited.count());
    return std::string(text);
  };
  wait_idle();
  const Heap start = heap_now();
  std::printf("%d bursts of %d update checks at once\n", bursts, calls);
  std::printf("before: heap in use %.1f MiB, held %.1f MiB, RSS %.1f MiB\n", start.in_use / kMiB,
              start.held / kMiB, rss_now() / kMiB);
  std::printf("%5s %10s %12s %10s %10s %10s %10s %8s\n", "burst", "seconds", "peak MiB", "in use MiB", "held MiB",
              "RSS MiB", "release s", "failed");

  double worst_peak = 0;
  int failed_in_all = 0;
  Heap last{};
  for (int burst = 1; burst <= bursts; ++burst) {
    std::mutex mutex;
    std::condition_variable done_cv;
    int done = 0;
    int failed = 0;
    std::map<std::string, int> failures;  // text -> how many
    std::atomic<bool> sampling{true};
    double peak = heap_now().in_use;
    const std::size_t releases_before = pool.releases();
    const auto started = std::chrono::steady_clock::now();
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, heap_now().in_use);
        std::this_thread::sleep_for(kSampleEvery);
      }
    });
    for (int i = 0; i < calls; ++i) {
      pool.spawn([&] {
        const app_update::AppUpdateStatus status = app_update::status(host);
        std::lock_guard lock(mutex);
        if (status.kind != app_update::AppUpdateStatus::Kind::Available) {
          ++failed;
          ++failures[status.message];
        }
        ++done;
        done_cv.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      done_cv.wait(lock, [&] { return done == calls; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sampling = false;
    sampler.join();
    const std::string release_after = settle(releases_before);
    last = heap_now();
    worst_peak = std::max(worst_peak, peak);
    std::printf("%5d %10.1f %12.1f %10.1f %10.1f %10.1f %10s %8d\n", burst, seconds, peak / kMiB, last.in_use / kMiB,
                last.held / kMiB, rss_now() / kMiB, release_after.c_str(), failed);
    failed_in_all += failed;
    for (const auto& [text, count] : failures) std::fprintf(stderr, "burst %d: %d x %s\n", burst, count, text.c_str());
  }
  std::printf("worst peak in use %.1f MiB; after the last burst %.1f MiB held (%.1f MiB before the first)\n",
              worst_peak / kMiB, last.held / kMiB, start.held / kMiB);
  if (retire) {
    // Idle workers end after 30 s; what they kept per thread goes with them.
    while (pool.workers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Heap after = heap_now();
    std::printf("workers ended: heap in use %.1f MiB, held %.1f MiB, RSS %.1f MiB\n", after.in_use / kMiB,
                after.held / kMiB, rss_now() / kMiB);
  }
  return failed_in_all == 0 ? 0 : 1;
}
