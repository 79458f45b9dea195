#include "base/exit_guard.hpp"

#include <condition_variable>
#include <mutex>

namespace base {
namespace {

struct Guards {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  bool closed = false;
};

// Never destroyed: threads may still wait on it while the process ends.
Guards& guards() {
  static Guards* state = new Guards;
  return *state;
}

}  // namespace

ExitGuard::ExitGuard() {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  g.changed.wait(lock, [&] { return !g.closed; });
  ++g.held;
}

ExitGuard::~ExitGuard() {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  if (--g.held == 0) g.changed.notify_all();
}

bool close_exit_guards(std::chrono::milliseconds limit) {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  const bool none = g.changed.wait_for(lock, limit, [&] { return g.held == 0; });
  g.closed = true;
  return none;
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

}  // namespace base
