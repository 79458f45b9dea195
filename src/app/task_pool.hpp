// The pool of worker threads that page commands run on.
//
// Command bodies block their thread while they work: file reads and writes,
// network transfers, archive extraction and, for plugin actions, the whole
// administrator prompt, which may stay open for minutes. A fixed set of one
// worker per core would therefore let two open prompts on a two-core machine
// stall every other command. This pool grows instead: a job goes to an idle
// worker when there is one, and otherwise to a new worker, so jobs never wait
// for each other. Workers that stay idle for a while end.
//
//   app::TaskPool::shared().spawn([reply] { ...; reply.resolve("null"); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace app {

class TaskPool {
 public:
  struct Options {
    // How long an idle worker waits for a new job before it ends.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A safety limit far above any real demand: beyond it jobs wait for a
    // worker to become free.
    std::size_t max_workers = 512;
    // Runs on the worker whose job was the last one running when no job
    // waits, outside the pool's lock. By default it hands the memory that
    // the jobs freed back to the operating system: after a burst of calls
    // on many threads it would otherwise stay with the allocator's
    // per-thread arenas.
    std::function<void()> when_idle = release_freed_memory;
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
  // throws is reported on standard error; its worker goes on.
  void spawn(std::function<void()> job);

  // Workers alive now, and how many of them wait for a job.
  std::size_t workers() const;
  std::size_t idle_workers() const;

  // The pool of the page commands: created on first use and kept until the
  // process ends.
  static TaskPool& shared();

 private:
  void work();
  bool start_worker();  // with mutex_ held

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // workers: a job or the end
  std::condition_variable finished_;  // destructor: a worker ended
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace app
