// check_folders: asks the checks that the program makes of its data folder
// and, before it places or removes a bundle as administrator, of the
// install folder whether they would refuse them, changing nothing, so that
// scripts/run.sh can tell before the window opens.
//
//   check_folders INSTALL_FOLDER BUNDLE_NAME...
//
// The data folder is the one the program would use (XDG_DATA_HOME, else
// HOME's .local/share); a folder on the way to it that the program would
// mend counts as mended. Prints each refusal once, as a sentence on a line
// of its own, with the folder at fault and the command that mends it, and
// exits with 1; exits with 0, printing nothing, when the checks accept the
// data folder and every bundle; 2 on wrong arguments.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "elevation/location.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: check_folders INSTALL_FOLDER BUNDLE_NAME...\n";
    return 2;
  }
  std::vector<std::string> problems;
  if (auto data = platform::check_app_data_dir(); !data) problems.push_back(data.error().to_string());
  for (int i = 2; i < argc; ++i) {
    std::optional<std::string> problem = elevation::privileged_location_problem(argv[1], argv[i]);
    if (problem && std::find(problems.begin(), problems.end(), *problem) == problems.end())
      problems.push_back(std::move(*problem));
  }
  for (std::string& problem : problems) {
    // Each stands as a sentence of its own.
    if (!problem.empty() && problem.front() >= 'a' && problem.front() <= 'z')
      problem.front() = static_cast<char>(problem.front() - 'a' + 'A');
    std::cout << problem << '\n';
  }
  return problems.empty() ? 0 : 1;
}
