// Puts the fake authorisation agent (fake-pkexec.sh) first on PATH under the
// name "pkexec" for the lifetime of the object, logging its calls. Changes
// the environment: use it only in tests that run in a process of their own.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#ifndef VLR_FAKE_PKEXEC
#error "VLR_FAKE_PKEXEC must name tests/elevation/fake-pkexec.sh"
#endif

namespace test {

class FakePkexec {
 public:
  FakePkexec() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(VLR_FAKE_PKEXEC, dir_ / "bin" / "pkexec");
    ::chmod((dir_ / "bin" / "pkexec").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("FAKE_PKEXEC_LOG", (dir_ / "calls.log").string());
    for (const char* name : {"FAKE_PKEXEC_MODE", "FAKE_PKEXEC_TEXT", "FAKE_PKEXEC_EXIT", "FAKE_PKEXEC_DELAY",
                             "FAKE_PKEXEC_BEFORE", "FAKE_PKEXEC_GATE", "FAKE_PKEXEC_HOLD"})
      env_.unset(name);
  }

  // Sets one of the FAKE_PKEXEC_* variables (name without the prefix).
  FakePkexec& set(const std::string& name, const std::string& value) {
    env_.set("FAKE_PKEXEC_" + name, value);
    return *this;
  }

  // The arguments of every call so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::size_t start = 0;
      for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        args.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace test
