// vlr_end_probe: the program's end, run while calls still run, in a process
// of its own. It starts on the command pool, as the page's calls are started
// (with the guard of a call that changes what the program keeps):
//   - an install of plugin HELD, which the test's stand-in agent approves
//     and then holds in its script's copy of the bundle: its root step;
//   - once that step has begun, an install of plugin ASKED, whose prompt the
//     agent keeps open;
//   - a change of the settings, which waits for the settings file's lock,
//     held by the test.
// Once all three are under way it writes "ready" into VLR_PROBE_READY; once
// the file VLR_PROBE_CLOSE exists (the window has closed) it writes "ending"
// there instead and ends as the program does once its event loop has ended,
// with status 7 and the program's wait (app::kFinishLimit).
//   vlr_end_probe HELD_PLUGIN ASKED_PLUGIN
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "app/command_handler.hpp"
#include "app/task_pool.hpp"
#include "base/exit_guard.hpp"
#include "installer/installer.hpp"
#include "settings/settings.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::ProgressPhase;
using test::wait_until;

// The phases each plugin's action has reached.
class Phases final : public installer::ProgressSink {
 public:
  void send_progress(const models::InstallProgress& progress) override {
    std::lock_guard lock(mutex_);
    seen_.insert({progress.plugin_id, progress.phase});
  }
  bool reached(const std::string& plugin_id, ProgressPhase phase) const {
    std::lock_guard lock(mutex_);
    return seen_.contains({plugin_id, phase});
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, ProgressPhase>> seen_;
};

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
    std::fprintf(stderr, "usage: vlr_end_probe HELD_PLUGIN ASKED_PLUGIN\n");
    return 2;
  }
  const char* ready = std::getenv("VLR_PROBE_READY");
  const char* close = std::getenv("VLR_PROBE_CLOSE");
  if (!ready || !close) return 2;
  const std::string held = argv[1];
  const std::string asked = argv[2];

  app::TaskPool& pool = app::TaskPool::shared();
  // Kept until the process ends: the actions may outlive main's wait.
  static Phases* phases = new Phases;
  auto install = [&pool](std::string plugin_id) {
    pool.spawn([plugin_id] { installer::apply_plugin_action(*phases, plugin_id, "install", std::nullopt); },
               std::make_shared<const base::ExitGuard>());
  };
  install(held);
  if (!wait_until([&] { return phases->reached(held, ProgressPhase::Installing); })) return 3;
  install(asked);
  if (!wait_until([&] { return phases->reached(asked, ProgressPhase::WaitingForAdmin); })) return 4;

  std::atomic<pid_t> writer{0};
  pool.spawn(
      [&writer] {
        writer = static_cast<pid_t>(::syscall(SYS_gettid));
        settings::update([](settings::Settings& s) { s.channel = settings::Channel::Beta; });
      },
      std::make_shared<const base::ExitGuard>());
  if (!wait_until([&] { return stays_in(writer, SYS_flock); })) return 5;

  std::ofstream(ready) << "ready";
  if (!wait_until([&] { return fs::exists(close); })) return 6;
  std::ofstream(ready, std::ios::trunc) << "ending";
  return app::end_commands(pool, 7, app::kFinishLimit);
}
