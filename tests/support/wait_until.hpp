// Waiting, off the main loop, for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test {

// Waits until `done` holds, checking every 10 ms; false after `limit`, which
// is there only against a hang: it leaves room for a busy machine.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test
