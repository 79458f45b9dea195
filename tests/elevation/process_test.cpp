// Child processes and the draining wait loop.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elevation/elevation.hpp"
#include "elevation/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

elevation::Child spawn_sh(const std::string& script) {
  auto child = elevation::Child::spawn("/bin/sh", {"-c", script});
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

TEST(CollectOutput, DrainsLargeOutputAndReportsStatus) {
  test::TempDir dir;
  // Far more than a pipe holds, on both streams.
  auto out = elevation::collect_output(
      spawn_sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero | tr '\\0' x >&2; exit 3"), dir / "none", {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stderr_text, std::string(300000, 'x'));
}

TEST(CollectOutput, SignalledChildIsNotASuccess) {
  test::TempDir dir;
  auto out = elevation::collect_output(spawn_sh("kill -TERM $$"), dir / "none", {});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->status.exited);
  EXPECT_EQ(out->status.signal, SIGTERM);
  EXPECT_FALSE(out->status.success());
}

TEST(CollectOutput, AnnouncesTheMarkerOnceEvenForAQuickRun) {
  test::TempDir dir;
  fs::path marker = dir / "started";
  int calls = 0;
  auto out = elevation::collect_output(spawn_sh("touch '" + marker.string() + "'"), marker, [&] { ++calls; });
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1);

  // A marker appearing while the child still runs is seen before it ends:
  // the child waits (a minute at most) for the announcement to answer, and
  // exits 0 only when it did.
  fs::path late = dir / "late";
  fs::path answer = dir / "answer";
  calls = 0;
  out = elevation::collect_output(
      spawn_sh("sleep 0.2; touch '" + late.string() + "'; i=0; while [ ! -e '" + answer.string() +
               "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; [ -e '" + answer.string() + "' ]"),
      late, [&] {
        ++calls;
        test::write_file(answer, "");
      });
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out->status.success()) << "the marker was not announced while the child ran";
}

TEST(CollectOutput, AChildToldToEndIsKilledWhenItIgnoresTheRequestAndItsPipesAreNotWaitedFor) {
  test::ProcessMark mark;
  test::TempDir dir;
  const fs::path ready = dir / "ready", release = dir / "release";
  // The child ignores SIGTERM and leaves behind a process that holds its
  // pipes open until the test lets it go (or ten minutes have passed).
  elevation::Child child = spawn_sh(
      "(i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 12000 ]; do sleep 0.05; i=$((i+1)); done) & "
      "trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done");
  int asked = 0;
  std::optional<base::Result<elevation::CommandOutput>> out;
  std::atomic<bool> done{false};
  std::thread wait([&] {
    out = elevation::collect_output(std::move(child), dir / "marker", {}, [&] {
      ++asked;
      return fs::exists(ready);
    });
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  const bool returned = done;
  ASSERT_TRUE(test::write_file(release, ""));
  wait.join();
  // The process left behind ends once it sees `release`; the folder must
  // outlive that look, or it waits out its ten minutes.
  const auto left_by = std::chrono::steady_clock::now() + 60s;
  while (!mark.still_running().empty() && std::chrono::steady_clock::now() < left_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_THAT(mark.still_running(), IsEmpty());
  EXPECT_TRUE(returned) << "the wait went on after the child had ended";
  ASSERT_TRUE(*out) << (*out).error().to_string();
  EXPECT_TRUE((*out)->ended);
  EXPECT_FALSE((*out)->status.exited);
  EXPECT_EQ((*out)->status.signal, SIGKILL);
  EXPECT_EQ((*out)->stderr_text, "");
  EXPECT_GE(asked, 1);
}

TEST(CollectOutput, AChildPastItsMarkerIsNeverToldToEnd) {
  test::TempDir dir;
  const fs::path marker = dir / "started", release = dir / "release";
  elevation::Child child = spawn_sh("touch '" + marker.string() + "'; i=0; while [ ! -e '" + release.string() +
                                    "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; echo done >&2");
  while (!fs::exists(marker)) std::this_thread::sleep_for(10ms);
  int started = 0, asked = 0;
  auto out = elevation::collect_output(
      std::move(child), marker,
      [&] {
        ++started;
        test::write_file(release, "");
      },
      [&] {
        ++asked;
        return true;
      });
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_FALSE(out->ended);
  EXPECT_EQ(out->stderr_text, "done\n");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(asked, 0);
}

TEST(CollectOutput, ConcurrentChildrenDoNotHoldEachOthersPipes) {
  // While long-lived children are started on another thread, short ones must
  // still finish promptly: a pipe end inherited by a long-lived child would
  // keep the short one's reader waiting for end of file.
  test::ProcessMark mark;
  {
    // The sleepers are started as they are, without a shell between, so
    // that the kill below ends them; each one is waited for. The spawner is
    // stopped on every way out of this block, a failed assertion included.
    std::atomic<bool> stop{false};
    std::thread spawner([&] {
      std::vector<elevation::Child> sleepers;
      while (!stop) {
        if (sleepers.size() < 200) {
          auto sleeper = elevation::Child::spawn("sleep", {"300"});
          if (sleeper) sleepers.push_back(std::move(*sleeper));
          else ADD_FAILURE() << sleeper.error().to_string();
        }
        std::this_thread::sleep_for(5ms);
      }
      for (auto& s : sleepers) ::kill(s.pid(), SIGKILL);
      for (auto& s : sleepers) {
        int status = 0;
        while (::waitpid(s.pid(), &status, 0) < 0 && errno == EINTR) {
        }
      }
    });
    struct StopSpawner {
      std::atomic<bool>& stop;
      std::thread& spawner;
      ~StopSpawner() {
        stop = true;
        spawner.join();
      }
    } stop_spawner{stop, spawner};
    test::TempDir dir;
    for (int i = 0; i < 30; ++i) {
      auto begin = std::chrono::steady_clock::now();
      auto out = elevation::collect_output(spawn_sh("echo quick >&2"), dir / "none", {});
      ASSERT_TRUE(out);
      EXPECT_EQ(out->stderr_text, "quick\n");
      // A short run takes far less; one holding a sleeper's pipe would wait
      // for that sleeper's five minutes.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 120s) << "run " << i;
    }
  }
  // Every child and everything it started has ended and has been waited for.
  EXPECT_THAT(mark.still_running(), IsEmpty());
  EXPECT_THAT(test::unreaped_children(), IsEmpty());
}

TEST(ReadPipe, AbsentPipeAndInvalidText) {
  EXPECT_EQ(elevation::read_pipe(-1), "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ok \xff", 4), 4);
  close(fds[1]);
  EXPECT_EQ(elevation::read_pipe(fds[0]), "");
}

TEST(Spawn, MissingProgram) {
  auto child = elevation::Child::spawn("vlr-no-such-program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "No such file or directory");
}

}  // namespace
