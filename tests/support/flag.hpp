// A flag that one thread raises and others wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool up = false;

  void raise() {
    std::lock_guard lock(mutex);
    up = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return up; });
  }
  // Whether it was raised within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return up; });
  }
};

}  // namespace test
