#include "app/task_pool.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  finished_.wait(lock, [this] { return workers_ == 0; });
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

void TaskPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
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
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        base::write_stderr_line(std::string("A command task failed: ") + e.what());
      } catch (...) {
        base::write_stderr_line("A command task failed");
      }
      job = nullptr;  // release what the job captured before taking the lock
      lock.lock();
      if (queue_.empty() && workers_ - idle_ == 1 && options_.when_idle) {
        lock.unlock();
        options_.when_idle();  // the pool falls idle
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

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t TaskPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace app
