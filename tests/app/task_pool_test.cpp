// The task pool of the page commands: jobs never wait for each other, idle
// workers are reused and retire, a failing job costs nothing else, and
// freed memory goes back to the system after bursts, off the jobs' way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/task_pool.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// A gate that blocked jobs wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(TaskPool, BlockedJobsDoNotHoldBackOthers) {
  // Far more blocked jobs than this machine has cores, like administrator
  // prompts left open: every one starts, and a later job still runs.
  app::TaskPool pool;
  Gate gate;
  const int blocked = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 2;
  for (int i = 0; i < blocked; ++i) pool.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(blocked));

  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
  EXPECT_GE(pool.workers(), static_cast<std::size_t>(blocked));
  gate.release();
}

TEST(TaskPool, IdleWorkersAreReusedAndRetire) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 300ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(3));
  gate.release();
  ASSERT_TRUE(test::wait_until([&] { return pool.idle_workers() == 3; }));

  // Three more jobs find three idle workers: no new thread.
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.spawn([&] { ++done; });
  ASSERT_TRUE(test::wait_until([&] { return done == 3; }));
  EXPECT_LE(pool.workers(), 3u);

  // Left idle, they end.
  EXPECT_TRUE(test::wait_until([&] { return pool.workers() == 0; }));
  // And the pool starts new ones when work comes again.
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
}

// A clock that moves only when the test moves it, and a pool whose
// releases of freed memory are counted on it. Every job runs through
// `counted`, which notes whether a release ever ran while a job did.
struct ReleaseWatch {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  std::atomic<int> running{0};
  std::atomic<int> released{0};
  std::atomic<bool> released_while_busy{false};
  // How often the release found jobs running and waited for them.
  std::atomic<int> waited_for_jobs{0};
  std::mutex seen_mutex;
  std::condition_variable seen;  // a release ran, or waited for jobs

  app::TaskPool::Options options(std::size_t after_jobs, std::size_t after_running,
                                 std::chrono::milliseconds quiet, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    return {.idle_timeout = 10s,
            .release = {.run =
                            [this] {
                              if (running > 0) released_while_busy = true;
                              ++released;
                              note();
                            },
                        .after_jobs = after_jobs,
                        .after_running = after_running,
                        .quiet = quiet,
                        .interval = interval,
                        .clock = {.now = [this] { return Clock::time_point(Clock::duration(ticks.load())); }},
                        .on_busy =
                            [this] {
                              ++waited_for_jobs;
                              note();
                            }}};
  }
  void note() {
    std::lock_guard lock(seen_mutex);
    seen.notify_all();
  }
  // Until the release has either run or waited for running jobs.
  bool release_acted() {
    std::unique_lock lock(seen_mutex);
    return seen.wait_for(lock, 60s, [&] { return released > 0 || waited_for_jobs > 0; });
  }
  void advance(std::chrono::milliseconds by) {
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

  // `n` jobs running at once, then the pool idle again.
  void burst(app::TaskPool& pool, int n) {
    Gate gate;
    for (int i = 0; i < n; ++i) pool.spawn([&] { counted([&] { gate.wait(); }); });
    ASSERT_TRUE(gate.wait_for_waiting(n));
    gate.release();
    ASSERT_TRUE(idle(pool));
  }
  // One job, the pool idle before and after it.
  void one_call(app::TaskPool& pool) {
    std::atomic<bool> done{false};
    pool.spawn([&] { counted([&] { done = true; }); });
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
    ASSERT_TRUE(idle(pool));
  }
  void counted(const std::function<void()>& body) {
    ++running;
    body();
    --running;
  }
  static bool idle(app::TaskPool& pool) {
    return test::wait_until([&] { return pool.idle_workers() == pool.workers(); });
  }
  // Nothing more is released: the pool's releaser has had time to act on
  // what it knows (a wrong release would show up here on most runs).
  bool still_released(app::TaskPool& pool, int n) {
    std::this_thread::sleep_for(100ms);
    return released == n && pool.releases() == static_cast<std::size_t>(n);
  }
  bool eventually_released(app::TaskPool& pool, int n) {
    return test::wait_until([&] { return released == n && pool.releases() == static_cast<std::size_t>(n); }) &&
           still_released(pool, n);
  }
};

TEST(TaskPool, FreedMemoryGoesBackOnlyAfterABurstAndNeverWhileJobsRun) {
  struct Case {
    const char* what;
    int calls_one_at_a_time;
    int at_once;
    int releases;
  };
  const Case cases[] = {
      {"a few calls one at a time", 4, 0, 0},
      {"calls one at a time up to the job count", 6, 0, 1},
      {"fewer at once than the burst size", 0, 2, 0},
      {"as many at once as the burst size", 0, 3, 1},
      {"many at once", 0, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseWatch watch;
    app::TaskPool pool(watch.options(/*after_jobs=*/6, /*after_running=*/3, 0ms, 0ms));
    for (int i = 0; i < c.calls_one_at_a_time; ++i) watch.one_call(pool);
    if (c.at_once > 0) watch.burst(pool, c.at_once);
    EXPECT_TRUE(watch.eventually_released(pool, c.releases));
    EXPECT_FALSE(watch.released_while_busy);
  }
}

TEST(TaskPool, TheReleaseWaitsForAQuietPool) {
  ReleaseWatch watch;
  app::TaskPool pool(watch.options(/*after_jobs=*/100, /*after_running=*/3, /*quiet=*/20ms, 0ms));
  watch.burst(pool, 3);
  EXPECT_TRUE(watch.still_released(pool, 0));

  // A call during the quiet period starts it again.
  watch.advance(15ms);
  watch.one_call(pool);
  watch.advance(10ms);
  EXPECT_TRUE(watch.still_released(pool, 0));
  watch.advance(10ms);
  EXPECT_TRUE(watch.eventually_released(pool, 1));

  // After the release the count starts again: one call is no burst.
  watch.advance(1h);
  watch.one_call(pool);
  EXPECT_TRUE(watch.still_released(pool, 1));
  EXPECT_FALSE(watch.released_while_busy);
}

// A job that runs on past the quiet period holds the release back: the
// release is due only once the pool has been idle that long, counted from
// when the job ends.
TEST(TaskPool, NoReleaseWhileAJobRuns) {
  ReleaseWatch watch;
  app::TaskPool pool(watch.options(/*after_jobs=*/100, /*after_running=*/3, /*quiet=*/20ms, 0ms));
  watch.burst(pool, 3);  // a release due once the quiet period has passed

  Gate gate;
  pool.spawn([&] { watch.counted([&] { gate.wait(); }); });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  watch.advance(1h);
  ASSERT_TRUE(watch.release_acted());
  EXPECT_EQ(watch.released, 0);  // it waits for the job instead

  gate.release();
  ASSERT_TRUE(ReleaseWatch::idle(pool));
  watch.advance(20ms);
  EXPECT_TRUE(test::wait_until([&] { return watch.released == 1 && pool.releases() == 1; }));
  EXPECT_FALSE(watch.released_while_busy);
}

TEST(TaskPool, ReleasesAreAnIntervalApart) {
  ReleaseWatch watch;
  {
    app::TaskPool pool(watch.options(/*after_jobs=*/100, /*after_running=*/3, 0ms, /*interval=*/20ms));
    watch.burst(pool, 3);
    EXPECT_TRUE(watch.eventually_released(pool, 1));

    watch.advance(10ms);
    watch.burst(pool, 3);
    EXPECT_TRUE(watch.still_released(pool, 1));
    watch.advance(10ms);
    EXPECT_TRUE(watch.eventually_released(pool, 2));

    // A burst whose release is not due yet when the pool goes away: the
    // pool does not wait for it.
    watch.burst(pool, 3);
  }
  EXPECT_EQ(watch.released, 2);
  EXPECT_FALSE(watch.released_while_busy);
}

TEST(TaskPool, AFailingJobLeavesThePoolWorking) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 10s, .max_workers = 1});
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(TaskPool, JobsBeyondTheLimitWaitForAFreeWorker) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 10s, .max_workers = 2});
  Gate gate;
  pool.spawn([&] { gate.wait(); });
  pool.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(2));
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran.load());
  gate.release();
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
}

TEST(TaskPool, WaitingForIdleCoversRunningAndQueuedJobsAndEndsAtItsLimit) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 10s, .max_workers = 1});
  EXPECT_TRUE(pool.wait_idle(0ms));
  Gate gate;
  std::atomic<bool> queued_ran{false};
  pool.spawn([&] { gate.wait(); });
  pool.spawn([&] { queued_ran = true; });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  EXPECT_FALSE(pool.wait_idle(50ms));
  gate.release();
  EXPECT_TRUE(pool.wait_idle(60s));
  EXPECT_TRUE(queued_ran.load());
}

TEST(TaskPool, DestroyingThePoolWaitsForItsJobs) {
  std::atomic<int> done{0};
  {
    app::TaskPool pool;
    for (int i = 0; i < 4; ++i) {
      pool.spawn([&] {
        std::this_thread::sleep_for(50ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
