// Sets or unsets environment variables for the lifetime of the object and
// restores the previous values afterwards. The environment is process-wide:
// use it only in test executables that do not run tests in parallel threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test
