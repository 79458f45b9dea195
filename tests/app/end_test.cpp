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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity/activity.hpp"
#include "app/command_handler.hpp"
#include "app/commands.hpp"
#include "app/task_pool.hpp"
#include "base/exit_guard.hpp"
#include "catalog_world.hpp"
#include "command_surface.hpp"
#include "elevation/elevation.hpp"
#include "installer/package.hpp"
#include "state/state.hpp"
#include "support/flag.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Flag;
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

// Takes the lock every writer of the settings file in `data_dir` takes; -1
// when it cannot.
int lock_settings_in(const fs::path& data_dir) {
  const int fd = ::open((data_dir / ".settings.json.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Temporary files that a write of a store left in `data_dir`.
std::vector<std::string> temp_files_in(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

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
  int lock_settings() const { return lock_settings_in(data_dir()); }
  std::vector<std::string> temp_files() const { return temp_files_in(data_dir()); }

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
  ASSERT_TRUE(wait_until([] { return base::exit_guards_held() > 0; })) << "the change never got under way";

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

// The FIFOs in `dir`, where the stand-in agent waits (FAKE_PKEXEC_GATE,
// FAKE_PKEXEC_HOLD).
std::vector<fs::path> fifos_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_fifo(ec)) out.push_back(entry.path());
  }
  return out;
}

// Lets a stand-in waiting on `fifo` go on: it waits until a writer has
// opened the FIFO and closed it. False while nobody waits there.
bool let_go(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ProgramEndDuringAnAdministratorStep, WaitsPastItsLimitForTheApprovedStepAndRecordsWhatItDid) {
  // Grain's install is approved, and its script, running as administrator,
  // is held in its copy of the bundle (as a large bundle on slow storage
  // holds it) until the test lets it go; Halo's install waits at its
  // prompt; a change of the settings waits for the file's lock, which the
  // test holds throughout. Then the window closes.
  test::CatalogWorld world(test::CatalogWorld::Source::LocalFiles);
  const test::Plugin grain;
  const test::Plugin halo{.id = "com.vellmoor.halo", .name = "Halo", .bundle_name = "Halo.ofx.bundle",
                          .identifier = "com.vellmoor.halo"};
  world.publish({grain, halo});
  const fs::path prompts = world.root() / "prompts", hold = world.root() / "hold";
  fs::create_directories(prompts);
  fs::create_directories(hold);
  world.agent().set("GATE", prompts.string()).set("HOLD", hold.string());
  const fs::path ready = world.root() / "ready", close = world.root() / "close", err = world.root() / "probe.err";
  world.env().set("VLR_PROBE_READY", ready.string()).set("VLR_PROBE_CLOSE", close.string());
  const fs::path settings_file = world.data_dir() / "settings.json";
  const std::string settings_before = test::read_file(settings_file);
  const int settings_lock = lock_settings_in(world.data_dir());
  ASSERT_GE(settings_lock, 0);
  test::ProcessMark mark;

  Spawned probe = spawn({VLR_END_PROBE, grain.id, halo.id}, err);
  ASSERT_GT(probe.pid, 0);
  // Whatever the outcome, nothing is left waiting: every stand-in is let go
  // and the probe ended.
  struct CleanUp {
    Spawned& probe;
    std::vector<fs::path> folders;
    ~CleanUp() {
      for (const fs::path& folder : folders)
        for (const fs::path& fifo : fifos_in(folder)) let_go(fifo);
      if (!probe.poll()) {
        ::kill(probe.pid, SIGKILL);
        ::waitpid(probe.pid, &probe.status, 0);
      }
    }
  } clean_up{probe, {prompts, hold}};

  fs::path grain_prompt;
  const bool approved = wait_until([&] {
    for (const fs::path& fifo : fifos_in(prompts)) {
      if (let_go(fifo)) grain_prompt = fifo;
    }
    return !grain_prompt.empty() || probe.poll();
  });
  const bool step_held = approved && wait_until([&] { return !fifos_in(hold).empty() || probe.poll(); });
  const bool under_way = step_held && wait_until([&] { return fs::exists(ready) || probe.poll(); });
  const bool asking = under_way && wait_until([&] {
    for (const fs::path& fifo : fifos_in(prompts)) {
      if (fifo != grain_prompt) return true;
    }
    return probe.poll();
  });
  ASSERT_TRUE(asking && !probe.poll()) << "the probe's calls never got under way: " << test::read_file(err);

  // The window closes. The probe's end begins once it has seen that; from
  // then on this test's own clock measures the end's wait.
  ASSERT_TRUE(test::write_file(close, ""));
  ASSERT_TRUE(wait_until([&] { return test::read_file(ready) == "ending" || probe.poll(); }));
  const auto end_began = std::chrono::steady_clock::now();
  const auto past_the_limit = end_began + app::kFinishLimit + 1s;
  wait_until([&] { return probe.poll() || std::chrono::steady_clock::now() >= past_the_limit; });
  const bool waited_past_the_limit = !probe.poll();
  // Halo's prompt is closed, and its action ends, while the step still runs.
  const bool halo_ended_during_the_step = wait_until([&] {
    const auto log = activity::recent();
    return probe.poll() || (log && std::ranges::any_of(*log, [&](const models::ActivityEntry& entry) {
                              return entry.plugin_id == halo.id;
                            }));
  }) && !probe.poll();

  // The step ends, and with it the process.
  for (const fs::path& fifo : fifos_in(hold)) let_go(fifo);
  const bool ended = wait_until([&] { return probe.poll(); });
  ::close(settings_lock);

  EXPECT_TRUE(waited_past_the_limit) << "the process ended while the approved step still ran";
  EXPECT_TRUE(halo_ended_during_the_step) << "the prompt still open was not closed while the step ran";
  ASSERT_TRUE(ended) << "the process did not end once the step had ended";
  const std::string probe_err = test::read_file(err);
  ASSERT_TRUE(WIFEXITED(probe.status)) << "the process ended by a signal: " << probe_err;
  EXPECT_EQ(WEXITSTATUS(probe.status), 7) << probe_err;
  EXPECT_EQ(probe_err, "");

  // Grain's record and its activity entry say what is on disk.
  const fs::path bundle = world.bundle_path(grain);
  EXPECT_EQ(installer::bundle_version(bundle).value_or("none"), grain.current.version);
  const auto records = state::load();
  ASSERT_TRUE(records) << records.error().to_string();
  const auto record = records->installs.find(state::install_key(grain.id, bundle));
  ASSERT_NE(record, records->installs.end()) << "no install record of the placed bundle";
  EXPECT_EQ(record->second.bundle_path, bundle.string());
  EXPECT_EQ(record->second.installed_version, grain.current.version);
  EXPECT_EQ(record->second.bundle_identifier, grain.identifier);
  EXPECT_EQ(records->installs.size(), 1u);
  // Halo's prompt was closed by the end: its action failed and placed nothing.
  EXPECT_FALSE(fs::exists(world.bundle_path(halo)));
  const auto log = activity::recent();
  ASSERT_TRUE(log) << log.error().to_string();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].plugin_id, grain.id);
  EXPECT_EQ((*log)[0].action, "install");
  EXPECT_EQ((*log)[0].outcome, models::ActivityOutcome::Succeeded);
  EXPECT_EQ((*log)[0].version, grain.current.version);
  EXPECT_EQ((*log)[0].summary, "Grain 1.2.0 installed.");
  EXPECT_EQ((*log)[1].plugin_id, halo.id);
  EXPECT_EQ((*log)[1].outcome, models::ActivityOutcome::Failed);
  EXPECT_EQ((*log)[1].summary, "The administrator prompt was cancelled. Nothing was changed.");

  // Both actions' staging and working folders are gone; the settings
  // change, abandoned at the limit, left the file as it was.
  std::vector<std::string> left_in_tmp;
  for (const auto& entry : fs::directory_iterator(world.tmp_dir())) left_in_tmp.push_back(entry.path().filename());
  EXPECT_THAT(left_in_tmp, ::testing::IsEmpty());
  EXPECT_EQ(test::read_file(settings_file), settings_before);
  EXPECT_THAT(temp_files_in(world.data_dir()), ::testing::IsEmpty());
  EXPECT_THAT(mark.still_running(), ::testing::IsEmpty());
}

}  // namespace
