// A stand-in host application: a copy of `sleep` running under a chosen file
// name until the object goes away.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace test {

class FakeHost {
 public:
  FakeHost(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::path program = dir / name;
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    std::string arg = "60";
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Wait until the process runs under its own name (a busy machine under
    // the sanitizers can take seconds to get there).
    const std::string comm = name.substr(0, 15);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && !named_ && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
      std::string line;
      if (std::getline(in, line) && line == comm) named_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once the process runs under the chosen name.
  bool running() const { return pid_ > 0 && named_; }

 private:
  pid_t pid_ = -1;
  bool named_ = false;
};

}  // namespace test
