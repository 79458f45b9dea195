// Host-application check: name normalisation and real running processes.
#include "installer/hosts.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "fake_host.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(HostNames, Normalisation) {
  struct Case {
    const char* entry;
    const char* normalised;
  };
  const Case cases[] = {
      {"Resolve", "resolve"},
      {"Resolve.exe", "resolve"},
      {"Resolve.app", "resolve"},
      {"RESOLVE", "resolve"},
      {"/opt/resolve/bin/Resolve", "resolve"},
      {"/Applications/DaVinci Resolve.app/", "davinci resolve"},
      {"  Resolve  ", "resolve"},
      {"Foo.app.exe", "foo"},
      {"Foo.exe.app", "foo.exe"},
      {"Foo.exe.exe", "foo"},
      {"Resolve.exe ", "resolve.exe"},  // blanks go only after the endings
      {"C:\\Program Files\\Resolve.exe", "c:\\program files\\resolve"},
      {"", ""},
      {"/", "/"},
      {"a/..", "a/.."},
      {"ΔELTA", "δelta"},
      {"İ", "i\u0307"},
  };
  for (const Case& c : cases) EXPECT_EQ(installer::normalise_host_name(c.entry), c.normalised) << c.entry;
}

using test::FakeHost;

TEST(HostCheck, RefusesWhileAListedHostRuns) {
  test::TempDir dir;
  FakeHost short_name(dir.path(), "vlrhostapp");
  // Longer than the kernel's 15-byte process name.
  FakeHost long_name(dir.path(), "vlr-long-host-application");
  fs::create_directories(dir / "copy");
  FakeHost second_copy(dir / "copy", "vlrhostapp");
  ASSERT_TRUE(short_name.running() && long_name.running() && second_copy.running());

  EXPECT_TRUE(installer::ensure_hosts_closed({}));
  EXPECT_TRUE(installer::ensure_hosts_closed({"vlr-not-running-anywhere"}));

  auto r = installer::ensure_hosts_closed({"VlrHostApp.exe", "Vlr-Long-Host-Application.app", "nothing",
                                           "/usr/bin/vlrhostapp", "VlrHostApp.exe"});
  ASSERT_FALSE(r);
  // Each entry as listed, once; entries in the order they were first found.
  const std::string prefix = "Close the running host applications before continuing: ";
  std::string message = r.error().to_string();
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  std::string names = message.substr(prefix.size());
  std::vector<std::string> found;
  for (std::size_t start = 0;;) {
    std::size_t comma = names.find(", ", start);
    found.push_back(names.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"/usr/bin/vlrhostapp", "Vlr-Long-Host-Application.app", "VlrHostApp.exe"}));
  EXPECT_EQ(r.error().chain().size(), 1u);

  // The cut name alone does not match a longer entry that is not running.
  EXPECT_TRUE(installer::ensure_hosts_closed({"vlr-long-host-applicationX"}));
}

TEST(HostCheck, ProcessesEndingDuringTheScanAreSkipped) {
  // Short-lived processes start and end all the while: some end between the
  // scan opening their /proc files and reading them.
  struct Churn {
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      while (!stop) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
      }
    }};
    ~Churn() {
      stop = true;
      thread.join();
    }
  } churn;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int failures = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!installer::ensure_hosts_closed({"vlr-not-running-anywhere"})) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
