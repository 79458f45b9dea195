// vlr_end_probe: the program's end, run while calls still run, in a process
// of its own. It starts on the command pool, as page calls would:
//   - an install of a bundle, which the agent approves and then holds (the
//     test's stand-in agent notes the approval in the file VLR_PROBE_APPROVED);
//   - a second install of the same bundle, which waits for the first;
//   - a change of the settings, which waits for the settings file's lock,
//     held by the test.
// Once all three are under way it writes "ready" into VLR_PROBE_READY and
// ends as the program does once its event loop has ended, with status 7
// and a wait of one second.
//   vlr_end_probe STAGED_BUNDLE INSTALL_FOLDER
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/command_handler.hpp"
#include "app/task_pool.hpp"
#include "elevation/elevation.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The system call thread `tid` of this process waits in, as the kernel
// shows it; -1 while it runs.
long waits_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

// Whether thread `tid` stays in system call `number`: seen there on five
// looks 20 ms apart.
bool stays_in(const std::atomic<pid_t>& tid, long number) {
  for (int look = 0; look < 5; ++look) {
    if (tid == 0 || waits_in(tid) != number) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vlr_end_probe STAGED_BUNDLE INSTALL_FOLDER\n");
    return 2;
  }
  const char* approved = std::getenv("VLR_PROBE_APPROVED");
  const char* ready = std::getenv("VLR_PROBE_READY");
  if (!approved || !ready) return 2;
  const fs::path staged = argv[1];
  const fs::path root = argv[2];

  app::TaskPool& pool = app::TaskPool::shared();
  auto install = [staged, root] { elevation::linux::install(staged, root, "Grain.ofx.bundle", {}); };
  pool.spawn(install);
  if (!wait_until([&] { return fs::exists(approved); })) return 3;

  std::atomic<pid_t> second{0};
  pool.spawn([&, install] {
    second = static_cast<pid_t>(::syscall(SYS_gettid));
    install();
  });
  if (!wait_until([&] { return stays_in(second, SYS_futex); })) return 4;

  std::atomic<pid_t> writer{0};
  pool.spawn([&] {
    writer = static_cast<pid_t>(::syscall(SYS_gettid));
    settings::update([](settings::Settings& s) { s.channel = settings::Channel::Beta; });
  });
  if (!wait_until([&] { return stays_in(writer, SYS_flock); })) return 5;

  std::ofstream(ready) << "ready";
  return app::end_commands(pool, 7, 1s);
}
