#include "shell/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace shell {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<MainTask> tasks;
  bool open = false;
  guint source = 0;  // idle source scheduled to drain, 0 when none
  std::thread::id main_thread;
};

Queue& queue() {
  static Queue* q = new Queue();  // never destroyed: posts may race process exit
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<MainTask> batch;
  {
    std::lock_guard lock(q.mutex);
    q.source = 0;
    batch.swap(q.tasks);
  }
  for (auto& task : batch) {
    if (task) task();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(MainTask task) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  if (!q.open) {
    lock.unlock();
    return;  // `task` is destroyed here, outside the lock
  }
  q.tasks.push_back(std::move(task));
  if (q.source == 0) q.source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

void open_main_queue() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.open = true;
  q.main_thread = std::this_thread::get_id();
}

void close_main_queue() {
  Queue& q = queue();
  std::deque<MainTask> dropped;
  {
    std::lock_guard lock(q.mutex);
    q.open = false;
    if (q.source != 0) {
      g_source_remove(q.source);
      q.source = 0;
    }
    dropped.swap(q.tasks);
  }
  // `dropped` is destroyed here, on the main thread, outside the lock.
}

bool on_main_thread() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.main_thread == std::this_thread::get_id();
}

}  // namespace shell
