// The end of the program once its event loop has ended: what it waits for,
// what it leaves to the end of the process, and how it ends while calls
// still run.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/commands.hpp"
#include "app/task_pool.hpp"
#include "command_surface.hpp"
#include "base/exit_guard.hpp"
#include "elevation/elevation.hpp"
#include "fake_pkexec.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::wait_until;

// A port of 127.0.0.1 that takes connections and never answers them: what
// a client sends stays unread until hang_up() closes the connections.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("could not listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    hang_up();
    ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Takes the next connection and holds it; false when none came within a
  // minute.
  bool take() {
    pollfd in{fd_, POLLIN, 0};
    if (::poll(&in, 1, 60'000) <= 0) return false;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    std::lock_guard lock(mutex_);
    held_.push_back(connection);
    return true;
  }

  // Closes every connection taken: their clients see the end at once.
  void hang_up() {
    std::lock_guard lock(mutex_);
    for (int connection : held_) ::close(connection);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> held_;
};

// The settings the tests start with.
constexpr const char* kStoredSettingsText =
    "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"system\",\n"
    "  \"developerMode\": false\n}";

// A flag that one thread raises and another waits for.
struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool up = false;

  void raise() {
    std::lock_guard lock(mutex);
    up = true;
    changed.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return up; });
  }
};

// The data folder of a test: XDG_DATA_HOME in a temporary folder, no proxy.
class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      env_.unset(name);
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    ASSERT_TRUE(test::write_file(settings_file(), kStoredSettingsText));
  }
  void TearDown() override {
    elevation::resume_prompts();
    base::reopen_exit_guards();
  }

  fs::path data_dir() const { return dir_ / "data" / "Vellmoor Plugins"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }

  // Takes the lock every writer of the settings file takes; -1 when it
  // cannot.
  int lock_settings() const {
    const int fd = ::open((data_dir() / ".settings.json.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Temporary files that a write of a store left in the data folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(ProgramEnd, WaitsForAWriteUnderWayButNotForAStalledUpdateCheck) {
  // The page checks for an update as it starts; here the feed takes the
  // connection and never answers. Meanwhile a setting is being saved, which
  // waits for another writer of the file.
  SilentPort feed;
  app_update::Host host;
  host.feed_url = feed.url("/updates/latest.json");
  host.updater.current_version = "0.5.0";
  host.updater.bundle_type = "appimage";
  const int settings_lock = lock_settings();
  ASSERT_GE(settings_lock, 0);

  app::TaskPool pool;
  std::atomic<bool> check_answered{false};
  std::atomic<bool> channel_saved{false};
  pool.spawn([&] {
    app::commands::app_update_status(host);
    check_answered = true;
  });
  ASSERT_TRUE(feed.take()) << "the update check never reached its feed";
  pool.spawn([&] { channel_saved = app::commands::set_channel(settings::Channel::Beta).has_value(); });
  ASSERT_TRUE(wait_until([] { return base::exit_guards_held() == 1; })) << "the change never got under way";

  // The other writer lets go of the file a moment after the end has begun.
  // The feed's stall ends only when the end has returned, or after twenty
  // seconds, which are there only against a hang (the check itself gives up
  // connecting after thirty).
  Flag ended;
  std::atomic<bool> stall_over{false};
  std::thread others([&] {
    std::this_thread::sleep_for(300ms);
    ::close(settings_lock);
    ended.wait_for(20s);
    stall_over = true;
    feed.hang_up();
  });
  const bool all_ended = app::finish_commands(pool, 10min);
  const bool ended_during_the_stall = !stall_over;
  const bool answered_when_ended = check_answered;
  const std::string settings_when_ended = test::read_file(settings_file());
  ended.raise();
  others.join();

  EXPECT_TRUE(ended_during_the_stall) << "the end waited for the update check";
  EXPECT_FALSE(all_ended) << "the check still runs";
  EXPECT_FALSE(answered_when_ended) << "the check had ended when the end returned";
  EXPECT_THAT(settings_when_ended, ::testing::HasSubstr("\"channel\": \"beta\""))
      << "the end did not wait for the setting being saved";
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
  // The check, abandoned, ends with its connection.
  EXPECT_TRUE(pool.wait_idle(60s));
  EXPECT_TRUE(channel_saved.load());
}

// The page's calls, through the real command bridge.
class ProgramEndInTheWindow : public test::CommandSurface {
 protected:
  void TearDown() override {
    elevation::resume_prompts();
    base::reopen_exit_guards();
  }
};

TEST_F(ProgramEndInTheWindow, ASettingChangedJustBeforeTheCloseIsSavedThoughItsJobHadNotBegun) {
  // The pool's one worker is busy, so the change waits in its queue while
  // the window closes.
  write_data_file("settings.json", kStoredSettingsText);
  app::TaskPool pool(app::TaskPool::Options{.max_workers = 1});
  command_env_.pool = &pool;
  start();
  Flag busy_may_end;
  struct LetGo {
    Flag& flag;
    ~LetGo() { flag.raise(); }
  } let_go{busy_may_end};  // before the pool waits for its jobs, whatever the test's outcome
  std::atomic<bool> busy{false};
  pool.spawn([&] {
    busy = true;
    busy_may_end.wait_for(10min);
  });
  ASSERT_TRUE(wait_until([&] { return busy.load(); }));
  js("window.__VLR_INTERNALS__.invoke('set_channel', {channel: 'beta'}); return 'sent'");
  ASSERT_TRUE(test::spin_until([] { return base::exit_guards_held() == 1; }))
      << "the change did not hold the end back from its dispatch on";

  // The window closes and the shell goes, as at the end of the program; the
  // busy worker is let go a moment after the end has begun.
  gtk_widget_destroy(GTK_WIDGET(app_->gtk_window("main")));
  app_.reset();
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    busy_may_end.raise();
  });
  const bool all_ended = app::finish_commands(pool, 10min);
  const std::string settings_when_ended = test::read_file(settings_file());
  busy_may_end.raise();
  later.join();

  EXPECT_TRUE(all_ended);
  EXPECT_THAT(settings_when_ended, ::testing::HasSubstr("\"channel\": \"beta\""));
}

// Whether process `pid` runs: it exists and has not ended (an ended process
// stays a zombie until whoever adopted it collects it).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// A process started with posix_spawn, its standard error into a file.
struct Spawned {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;

  // Whether it has ended (collecting it when it has).
  bool poll() {
    if (!ended && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }
};

Spawned spawn(const std::vector<std::string>& args, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Spawned out;
  if (posix_spawn(&out.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) out.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

TEST_F(ProgramEnd, CallsStillRunningAfterTheWaitEndWithTheProcess) {
  // The probe's calls: an install that its agent approves and then holds
  // until the test opens the gate, a second install of the same bundle
  // waiting for the first, and a change of the settings waiting for the
  // file's lock, which the test holds throughout. The folders of the install
  // are made 0755 whatever the caller's umask: the placement refuses
  // folders its group may write to when that group may be shared.
  test::ScopedUmask umask{022};
  const fs::path staged = dir_ / "stage" / "Grain.ofx.bundle";
  const fs::path root = dir_ / "plugins";
  const fs::path approved = dir_ / "approved", gate = dir_ / "gate", agent_pid = dir_ / "agent.pid";
  const fs::path ready = dir_ / "ready", err = dir_ / "probe.err";
  ASSERT_TRUE(test::write_file(staged / "Contents" / "Info.plist", "plist"));
  fs::create_directories(dir_ / "tmp");
  test::FakePkexec agent;
  agent.set("BEFORE", "eval marker=\\${$#}; touch \"$marker\"; echo $PPID > '" + agent_pid.string() + "'; touch '" +
                          approved.string() + "'; i=0; while [ ! -e '" + gate.string() +
                          "' ]; do sleep 0.05; i=$((i+1)); [ $i -lt 2400 ] || exit 1; done");
  env_.set("TMPDIR", (dir_ / "tmp").string())
      .set("VLR_PROBE_APPROVED", approved.string())
      .set("VLR_PROBE_READY", ready.string());
  const int settings_lock = lock_settings();
  ASSERT_GE(settings_lock, 0);

  Spawned probe = spawn({VLR_END_PROBE, staged.string(), root.string()}, err);
  ASSERT_GT(probe.pid, 0);
  const bool under_way = wait_until([&] { return fs::exists(ready) || probe.poll(); });
  // The process ends while the approved install still runs; the minute is
  // there only against a hang.
  const bool ended_first = under_way && wait_until([&] { return probe.poll(); });
  ASSERT_TRUE(test::write_file(gate, ""));
  if (!wait_until([&] { return probe.poll(); })) {
    ::kill(probe.pid, SIGKILL);
    ::waitpid(probe.pid, &probe.status, 0);
  }
  // The agent, the probe's child, runs the approved script to its end.
  pid_t agent_process = 0;
  std::ifstream(agent_pid) >> agent_process;
  EXPECT_TRUE(agent_process > 0 && wait_until([&] { return !runs(agent_process); })) << "the agent still runs";
  ::close(settings_lock);

  const std::string probe_err = test::read_file(err);
  ASSERT_TRUE(fs::exists(ready)) << "the probe's calls never got under way: " << probe_err;
  EXPECT_TRUE(ended_first) << "the process did not end while the approved install ran on";
  ASSERT_TRUE(WIFEXITED(probe.status)) << "the process ended by a signal: " << probe_err;
  EXPECT_EQ(WEXITSTATUS(probe.status), 7) << probe_err;
  EXPECT_EQ(probe_err, "");
  // The settings were not changed, and not left half-written either.
  EXPECT_EQ(test::read_file(settings_file()), kStoredSettingsText);
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

}  // namespace
