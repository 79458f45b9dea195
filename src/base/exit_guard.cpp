/*
 * Keeps one process-wide count of held guards under a mutex, together with each thread's nesting
 * depth and lasting mark. Guards are recorded against the thread that took them, so a release on
 * any other thread still finds the right nest. close_exit_guards waits on the shared condition
 * variable, which every release and reopen signals.
 */
#include "base/exit_guard.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace base {
namespace {

// The guards one thread took and still holds.
struct Nest {
  std::size_t depth = 0;
  bool lasting = false;
};

struct Guards {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  std::size_t lasting = 0;  // threads whose nest is lasting
  std::size_t waiting = 0;  // threads waiting in ExitGuard() for the guards to open
  bool closed = false;
  std::unordered_map<std::thread::id, Nest> nests;
};

// Never destroyed: threads may still wait on it while the process ends.
Guards& guards() {
  static Guards* state = new Guards;
  return *state;
}

}  // namespace

ExitGuard::ExitGuard() : owner_(std::this_thread::get_id()) {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  // A thread that already holds a guard has a nest entry, so its nested work passes even after the
  // guards have closed.
  const auto may_take = [&] { return !g.closed || g.nests.contains(owner_); };
  if (!may_take()) {
    ++g.waiting;
    g.changed.wait(lock, may_take);
    --g.waiting;
  }
  ++g.nests[owner_].depth;
  ++g.held;
}

ExitGuard::~ExitGuard() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  const auto nest = g.nests.find(owner_);
  // The nest is looked up by its owner, not by the calling thread. When its depth reaches zero,
  // the thread's lasting mark goes with it.
  if (--nest->second.depth == 0) {
    if (nest->second.lasting) --g.lasting;
    g.nests.erase(nest);
  }
  --g.held;
  g.changed.notify_all();
}

void ExitGuard::last() {
  // A call from any other thread does nothing.
  if (std::this_thread::get_id() != owner_) return;
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  Nest& nest = g.nests[owner_];
  // Lasting is counted per thread, so marking a second guard in the same nest adds nothing.
  if (!nest.lasting) ++g.lasting;
  nest.lasting = true;
}

bool close_exit_guards(std::chrono::milliseconds limit) {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  g.changed.wait_for(lock, limit, [&] { return g.held == 0; });
  g.closed = true;
  // If the limited wait timed out while only ordinary guards were held, lasting is already zero,
  // and this returns false at once.
  g.changed.wait(lock, [&] { return g.lasting == 0; });
  return g.held == 0;
}

void reopen_exit_guards() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  g.closed = false;
  g.changed.notify_all();
}

std::size_t exit_guards_held() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  return g.held;
}

std::size_t lasting_exit_guards() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  return g.lasting;
}

std::size_t exit_guard_waiters() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  return g.waiting;
}

bool exit_guards_closed() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  return g.closed;
}

}  // namespace base
