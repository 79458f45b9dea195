// The pool of worker threads that page commands run on.
//
// Command bodies block their thread while they work: file reads and writes,
// network transfers, archive extraction and, for plugin actions, the whole
// administrator prompt, which may stay open for minutes. A fixed set of one
// worker per core would therefore let two open prompts on a two-core machine
// stall every other command. This pool grows instead: a job goes to an idle
// worker when there is one, and otherwise to a new worker, so jobs never wait
// for each other. Workers that stay idle for a while end. After a burst,
// once the pool has been quiet for a moment, it hands the memory the jobs
// freed back to the system (see Release).
//
//   app::TaskPool::shared().spawn([reply] { ...; reply.resolve("null"); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/exit_guard.hpp"
#include "base/time.hpp"

namespace app {

class TaskPool {
 public:
  // When the memory that jobs freed goes back to the operating system. A
  // burst of calls on many threads leaves it with the allocator's
  // per-thread arenas, and handing it back (malloc_trim) takes from a
  // fraction of a millisecond to most of a second, during which other
  // threads' allocations wait. So it happens only after a burst (many jobs
  // since the last release, or many running at once), once the pool has
  // been idle for a quiet period, at most once per interval, and on a
  // thread of its own: never on a worker, so never before a call's answer
  // or in the way of the next call's job.
  struct Release {
    // What hands the memory back.
    std::function<void()> run = release_freed_memory;
    // A burst: this many jobs started since the last release, or this
    // many running at once.
    std::size_t after_jobs = 64;
    std::size_t after_running = 8;
    // How long the pool stays idle before the release.
    std::chrono::milliseconds quiet{std::chrono::seconds(1)};
    // The least time from one release to the next.
    std::chrono::milliseconds interval{std::chrono::seconds(5)};
    // The clock that `quiet` and `interval` are measured on (its `now`).
    base::SteadyClock clock{};
    // For tests: called on the release's thread each time it finds jobs
    // running or queued and waits for the pool to fall idle, with the
    // pool's lock held (it must not call the pool).
    std::function<void()> on_busy;
  };

  struct Options {
    // How long an idle worker waits for a new job before it ends.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A safety limit far above any real demand: beyond it jobs wait for a
    // worker to become free.
    std::size_t max_workers = 512;
    Release release{};
  };

  // Returns the memory the allocator holds but does not use to the
  // operating system (glibc's malloc_trim); nothing elsewhere.
  static void release_freed_memory();

  TaskPool();
  explicit TaskPool(Options options);
  // Lets every queued and running job finish, then waits for the workers
  // to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `job` on a worker and returns at once. Any thread. A job that
  // throws is reported on standard error; its worker goes on. `guard`, when
  // given, holds the program's end back until the job has ended, what it
  // captured is gone and it no longer counts as running (wait_idle).
  void spawn(std::function<void()> job, std::shared_ptr<const base::ExitGuard> guard = nullptr);

  // Waits until no job runs or waits, or until `limit` has passed; whether
  // the pool was idle then. Any thread but a worker of this pool.
  bool wait_idle(std::chrono::milliseconds limit);

  // Workers alive now, and how many of them wait for a job.
  std::size_t workers() const;
  std::size_t idle_workers() const;
  // How many times the pool has handed freed memory back so far.
  std::size_t releases() const;

  // The pool of the page commands: created on first use and kept until the
  // process ends.
  static TaskPool& shared();

 private:
  void work();
  bool start_worker();  // with mutex_ held
  // With mutex_ held, when the last running job has ended and none waits.
  void fell_idle();
  bool burst_since_release() const;  // with mutex_ held
  // The thread of the release: waits for the quiet period and the
  // interval, then hands the memory back.
  void release_when_due();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;          // workers: a job or the end
  std::condition_variable release_wake_;  // the release: the pool fell idle, or the end
  std::condition_variable finished_;      // destructor: a worker or the release ended
  std::condition_variable idle_wake_;     // wait_idle: the last running job ended
  struct Job {
    std::function<void()> run;
    std::shared_ptr<const base::ExitGuard> guard;
  };
  std::deque<Job> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // jobs running now
  bool stopping_ = false;

  // Since the last release: jobs started, and the most running at once.
  std::size_t jobs_since_release_ = 0;
  std::size_t most_running_since_release_ = 0;
  std::chrono::steady_clock::time_point idle_since_{};
  std::optional<std::chrono::steady_clock::time_point> last_release_;
  bool releaser_alive_ = false;
  bool releaser_waits_for_idle_ = false;
  std::size_t releases_ = 0;
};

}  // namespace app
