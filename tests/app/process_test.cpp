// The program's exit statuses and standard-error texts, run as a process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"

namespace {

struct ProgramRun {
  int status = -1;
  std::string err;
};

// Runs the program with an environment reduced to `env` (and no display).
ProgramRun run_program(const std::string& env) {
  const std::string command = "env -i " + env + " " + VLR_APP_PROGRAM + " 2>&1 >/dev/null";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), pipe)) run.err += buf.data();
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(AppProcess, StartingWithoutADisplayFailsWith101) {
  test::TempDir dir;
  const std::string env = "HOME=" + dir.path().string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                          " XDG_RUNTIME_DIR=" + dir.path().string();
  const ProgramRun run = run_program(env);
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(run.err.starts_with("error while running Vellmoor Plugins: ")) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // Nothing was created before the start-up failed.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "com.vellmoor.pluginmanager"));
}

}  // namespace
