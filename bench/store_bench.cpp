// The cost of one settings::load: the data folder's check and the read of
// settings.json, as every command that needs a setting pays it. Makes a
// home folder of its own under the temporary directory (the data folder in
// its .local/share, as on a desktop), saves the settings once, then loads
// them `loads` times and prints the mean time per load. Exits with status 1
// when a load fails or reads a wrong result, or (without --check) when a
// load takes 1 ms or more on average. The system calls per load: run it
// under `strace -c -f` with a large count and divide by it.
//
//   build/bench/store_bench [--check] [loads]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "check_flag.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  const bool judge_times = !bench::take_check_flag(argc, argv);
  const long loads = argc > 1 ? std::atol(argv[1]) : 100000;
  if (loads <= 0 || argc > 2) {
    std::fprintf(stderr, "usage: %s [--check] [loads]\n", argv[0]);
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vlr-store-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path root = pattern, home = root / "home";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  int status = 0;
  settings::Settings saved;
  saved.catalog_url = "http://127.0.0.1:9/index.json";
  saved.developer_mode = true;
  if (auto done = settings::save(saved); !done) {
    std::fprintf(stderr, "save: %s\n", done.error().to_string().c_str());
    status = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < loads && status == 0; ++i) {
    auto loaded = settings::load();
    if (!loaded || loaded->catalog_url != saved.catalog_url) {
      std::fprintf(stderr, "load %ld: %s\n", i, loaded ? "a wrong record" : loaded.error().to_string().c_str());
      status = 1;
    }
  }
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(loads);
  std::printf("settings::load  %8.2f us per load (%ld loads)\n", micros, loads);
  if (judge_times && micros >= 1000.0) status = 1;
  std::filesystem::remove_all(root);
  return status;
}
