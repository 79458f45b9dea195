// The end of the program against the stores: a read that finds its file
// open to other accounts makes it private, a write under the file's locks.
// Once the end has closed the guards, such a read on a thread that holds
// none waits for the process's end; it must not hold a lock meanwhile that
// an approved action's record needs, for the end waits for that record
// without limit. Points XDG_DATA_HOME at a temporary folder: runs in its own
// test executable.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "activity/activity.hpp"
#include "base/exit_guard.hpp"
#include "state/state.hpp"
#include "support/flag.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Flag;
using test::wait_until;

// One store: its file in the data folder, how one record is written to it
// (once to make it, once as an action's record), and a read of it.
struct Store {
  const char* name;
  const char* file;
  std::function<void(const std::string& plugin)> record;
  std::function<bool()> read;
};

models::InstallRecord install_record(const std::string& plugin) {
  models::InstallRecord record;
  record.plugin_id = plugin;
  record.bundle_path = "/usr/OFX/Plugins/" + plugin + ".ofx.bundle";
  record.installed_version = "1.2.0";
  record.bundle_identifier = "com.example." + plugin;
  return record;
}

const Store kStores[] = {
    {"the activity log", "activity-log.json",
     [](const std::string& plugin) {
       activity::record_plugin_action(
           plugin, "install", models::PluginOperationResult{plugin, "install", "1.2.0", "Installed."});
     },
     [] { return activity::recent().has_value(); }},
    {"the install records", "install-state.json",
     [](const std::string& plugin) {
       ASSERT_TRUE(state::update([&](state::ManagedInstallState& s) {
         s.installs[state::install_key(plugin, install_record(plugin).bundle_path)] = install_record(plugin);
       }));
     },
     [] { return state::load().has_value(); }},
};

TEST(ProgramEnd, AReadThatMakesAStorePrivateNeverHoldsUpTheRecordOfAnApprovedAction) {
  for (const Store& store : kStores) {
    SCOPED_TRACE(store.name);
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", tmp.path().string());
    const fs::path file = tmp / "Vellmoor Plugins" / store.file;
    store.record("film-grain");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    // The approved action: its administrator step has begun.
    Flag step_begun, step_may_end;
    std::atomic<bool> recorded{false};
    std::thread action([&] {
      base::ExitGuard step;
      step.last();
      step_begun.raise();
      step_may_end.wait();
      store.record("halo");
      recorded = true;
    });
    step_begun.wait();
    std::atomic<bool> ended{false};
    std::thread end([&] {
      base::close_exit_guards(0ms);
      ended = true;
    });
    ASSERT_TRUE(wait_until([] { return base::exit_guards_closed(); }));

    // A page's read, on a thread that holds no guard, after the close.
    std::atomic<bool> read{false};
    std::thread reader([&] { read = store.read(); });
    const bool reader_waits = wait_until([] { return base::exit_guard_waiters() == 1; });
    step_may_end.raise();
    const bool ended_in_turn = wait_until([&] { return ended.load(); });
    const bool reader_waited_to_the_end = reader_waits && base::exit_guard_waiters() == 1;
    // The guards open again: what still waits goes on and ends.
    base::reopen_exit_guards();
    reader.join();
    action.join();
    end.join();

    EXPECT_TRUE(reader_waits) << "the read never waited for the guards";
    EXPECT_TRUE(ended_in_turn) << "the end never came: the record waited for a lock the read held";
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(reader_waited_to_the_end) << "the read went on past the close";
    EXPECT_TRUE(read);
    EXPECT_NE(test::read_file(file).find("halo"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the read made the file private once it went on";
  }
}

}  // namespace
