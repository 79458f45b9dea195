#include "app/task_pool.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/stderr_line.hpp"

namespace app {

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : options_(options) {
  if (options_.max_workers == 0) options_.max_workers = 1;
}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  release_wake_.notify_all();  // a release not yet due is left out
  finished_.wait(lock, [this] { return workers_ == 0 && !releaser_alive_; });
}

void TaskPool::release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

TaskPool& TaskPool::shared() {
  // Never destroyed: a job may still be running (an open administrator
  // prompt, say) when the process ends.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::spawn(std::function<void()> job, std::shared_ptr<const base::ExitGuard> guard) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Job{std::move(job), std::move(guard)});
  // Every idle worker takes one queued job; only when the queue holds more
  // jobs than there are idle workers does this job need a worker of its own.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (workers_ < options_.max_workers && start_worker()) return;
  // No new worker: the job waits for the next one to become free.
  if (workers_ == 0) {
    base::write_stderr_line("Could not start a worker thread for a command; it waits for one");
  }
}

bool TaskPool::start_worker() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    base::write_stderr_line(std::string("Could not start a worker thread: ") + e.what());
    return false;
  }
  ++workers_;
  return true;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      ++jobs_since_release_;
      most_running_since_release_ = std::max(most_running_since_release_, running_);
      lock.unlock();
      try {
        job.run();
      } catch (const std::exception& e) {
        base::write_stderr_line(std::string("A command task failed: ") + e.what());
      } catch (...) {
        base::write_stderr_line("A command task failed");
      }
      job.run = nullptr;  // release what the job captured before taking the lock
      lock.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) fell_idle();
      if (job.guard) {
        // Only now, ended in every respect, does the job let the end go on.
        lock.unlock();
        job.guard.reset();
        lock.lock();
      }
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.idle_timeout, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle too long
  }
  --workers_;
  finished_.notify_all();
}

bool TaskPool::burst_since_release() const {
  return jobs_since_release_ >= options_.release.after_jobs ||
         most_running_since_release_ >= options_.release.after_running;
}

void TaskPool::fell_idle() {
  idle_wake_.notify_all();
  idle_since_ = options_.release.clock.now();
  if (stopping_ || !burst_since_release()) return;
  if (releaser_alive_) {
    // A releaser waiting for the quiet period to end finds, when it wakes,
    // that it started again; only one waiting for the pool to fall idle
    // needs waking now.
    if (releaser_waits_for_idle_) release_wake_.notify_all();
    return;
  }
  try {
    std::thread([this] { release_when_due(); }).detach();
  } catch (const std::system_error& e) {
    // Tried again when the pool next falls idle.
    base::write_stderr_line(std::string("Could not start the thread that releases freed memory: ") + e.what());
    return;
  }
  releaser_alive_ = true;
}

void TaskPool::release_when_due() {
  const Release& release = options_.release;
  std::unique_lock lock(mutex_);
  while (!stopping_ && burst_since_release()) {
    if (running_ > 0 || !queue_.empty()) {
      if (release.on_busy) release.on_busy();
      releaser_waits_for_idle_ = true;
      release_wake_.wait(lock);  // until the pool falls idle again
      releaser_waits_for_idle_ = false;
      continue;
    }
    auto due = idle_since_ + release.quiet;
    if (last_release_) due = std::max(due, *last_release_ + release.interval);
    const auto now = release.clock.now();
    if (now < due) {
      release_wake_.wait_for(lock, due - now);
      continue;
    }
    jobs_since_release_ = 0;
    most_running_since_release_ = 0;
    last_release_ = now;
    lock.unlock();
    if (release.run) release.run();
    lock.lock();
    ++releases_;
  }
  releaser_alive_ = false;
  finished_.notify_all();
}

bool TaskPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_wake_.wait_for(lock, limit, [this] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t TaskPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t TaskPool::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace app
