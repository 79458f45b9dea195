// The task pool of the page commands: jobs never wait for each other, idle
// workers are reused and retire, and a failing job costs nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/task_pool.hpp"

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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_GE(pool.workers(), static_cast<std::size_t>(blocked));
  gate.release();
}

TEST(TaskPool, IdleWorkersAreReusedAndRetire) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 300ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(3));
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 3; }));

  // Three more jobs find three idle workers: no new thread.
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.spawn([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_LE(pool.workers(), 3u);

  // Left idle, they end.
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  // And the pool starts new ones when work comes again.
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskPool, FallingIdleRunsTheIdleHookOnceAfterTheLastJob) {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> hook_while_busy{false};
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 10s, .when_idle = [&] {
                                              if (running > 0) hook_while_busy = true;
                                              ++calls;
                                            }});
  Gate gate;
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&] {
      ++running;
      gate.wait();
      --running;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(calls, 0);
  gate.release();
  // Once for the three, when the last of them has ended.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(hook_while_busy);

  // Each time the pool falls idle again.
  pool.spawn([] {});
  EXPECT_TRUE(eventually([&] { return calls == 2; }));
}

TEST(TaskPool, AFailingJobLeavesThePoolWorking) {
  app::TaskPool pool(app::TaskPool::Options{.idle_timeout = 10s, .max_workers = 1});
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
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
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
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
