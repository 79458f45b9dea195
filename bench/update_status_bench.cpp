// Memory of bursts of update checks: `bursts` times, `calls` checks of
// "app_update_status" start at once on the page commands' task pool against
// an HTTPS feed on 127.0.0.1 (signed by a throw-away test authority that the
// updater trusts besides the system store), as when the page fires many
// calls together. For each burst it prints the peak of the heap in use
// while the burst runs, and, once every call has been answered and the pool
// has fallen idle, the heap still in use, the heap the allocator keeps from
// the system and the resident set size. A program that gives its memory
// back ends each burst near where it began.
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
  auto settle = [&] {
    // Every worker idle, then a moment for the last one to finish its turn.
    while (pool.idle_workers() != pool.workers()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  settle();
  const Heap start = heap_now();
  std::printf("%d bursts of %d update checks at once\n", bursts, calls);
  std::printf("before: heap in use %.1f MiB, held %.1f MiB, RSS %.1f MiB\n", start.in_use / kMiB,
              start.held / kMiB, rss_now() / kMiB);
  std::printf("%5s %12s %12s %12s %12s %8s\n", "burst", "peak MiB", "in use MiB", "held MiB", "RSS MiB", "failed");

  double worst_peak = 0;
  Heap last{};
  for (int burst = 1; burst <= bursts; ++burst) {
    std::mutex mutex;
    std::condition_variable done_cv;
    int done = 0;
    std::atomic<int> failed{0};
    std::atomic<bool> sampling{true};
    double peak = heap_now().in_use;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, heap_now().in_use);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (int i = 0; i < calls; ++i) {
      pool.spawn([&] {
        if (app_update::status(host).kind != app_update::AppUpdateStatus::Kind::Available) ++failed;
        std::lock_guard lock(mutex);
        ++done;
        done_cv.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      done_cv.wait(lock, [&] { return done == calls; });
    }
    sampling = false;
    sampler.join();
    settle();
    last = heap_now();
    worst_peak = std::max(worst_peak, peak);
    std::printf("%5d %12.1f %12.1f %12.1f %12.1f %8d\n", burst, peak / kMiB, last.in_use / kMiB, last.held / kMiB,
                rss_now() / kMiB, failed.load());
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
  return 0;
}
