// What the end of the program waits for (base::ExitGuard): guarded work up
// to the limit, a lasting guard's work without limit, and the guards a
// thread nests in work it has begun, which it may take once the guards are
// closed.
#include "base/exit_guard.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/flag.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using test::Flag;
using test::wait_until;

// Each test ends with the guards open again and no thread left waiting.
struct ExitGuards : ::testing::Test {
  void TearDown() override { base::reopen_exit_guards(); }
};

TEST_F(ExitGuards, TheEndWaitsPastItsLimitForALastingGuardAndTheWorkAroundIt) {
  // An action: its own guard, then its administrator step's, made lasting
  // once the step has begun; after the step, the record of its outcome, a
  // guarded write. Beside it, a write that never ends.
  Flag step_begun, step_may_end, stuck_holds, stuck_may_end;
  std::atomic<bool> recorded{false};
  std::thread action([&] {
    const base::ExitGuard action_guard;
    {
      base::ExitGuard step;
      step.last();
      step_begun.raise();
      step_may_end.wait();
    }
    const base::ExitGuard record;  // the guards are closed by now
    recorded = true;
  });
  std::thread stuck([&] {
    const base::ExitGuard write;
    stuck_holds.raise();
    stuck_may_end.wait();
  });
  step_begun.wait();
  stuck_holds.wait();
  EXPECT_EQ(base::lasting_exit_guards(), 1u);

  std::atomic<bool> returned{false}, recorded_when_returned{false};
  std::optional<bool> none_held;
  std::thread end([&] {
    none_held = base::close_exit_guards(0ms);
    recorded_when_returned = recorded.load();
    returned = true;
  });
  // Past its limit the end closes the guards, and waits on.
  const bool closed = wait_until([] { return base::exit_guards_closed(); });
  step_may_end.raise();
  const bool ended = wait_until([&] { return returned.load(); });
  if (!ended) base::reopen_exit_guards();  // so that every thread can end
  action.join();
  end.join();
  stuck_may_end.raise();
  stuck.join();

  EXPECT_TRUE(closed);
  EXPECT_TRUE(ended) << "the action's thread could not take its record's guard";
  EXPECT_TRUE(recorded_when_returned) << "the end did not wait for the lasting guard and the work around it";
  EXPECT_EQ(none_held, std::optional<bool>(false)) << "the stuck write still held its guard";
  EXPECT_EQ(base::lasting_exit_guards(), 0u);
  EXPECT_EQ(base::exit_guards_held(), 0u);
}

TEST_F(ExitGuards, AThreadGoesOnTakingGuardsInWorkItHasBegunOnceTheGuardsAreClosed) {
  // A store change: its guard, then the store's lock, then, once the guards
  // are closed, the guard of its file write. Were the write to wait for the
  // end of the process, it would hold the store's lock for ever, and a
  // lasting action's record of the same store would never be written.
  std::mutex store;
  Flag holds, may_write;
  std::atomic<bool> written{false};
  std::thread change([&] {
    const base::ExitGuard guard;
    const std::lock_guard lock(store);
    holds.raise();
    may_write.wait();
    const base::ExitGuard write;
    written = true;
  });
  holds.wait();
  const bool none_held = base::close_exit_guards(0ms);
  may_write.raise();
  const bool done = wait_until([&] { return written.load(); });
  if (!done) base::reopen_exit_guards();  // so that the thread can end
  change.join();

  EXPECT_FALSE(none_held);
  EXPECT_TRUE(done) << "the nested guard waited for the end of the process";
}

}  // namespace
