// check_install_folder: asks the install-folder check that the program makes
// before it places or removes a bundle as administrator whether it would
// refuse these bundles in this folder, so that scripts/run.sh can tell before
// the window opens.
//
//   check_install_folder INSTALL_FOLDER BUNDLE_NAME...
//
// Prints each refusal once, on a line of its own, with the folder at fault
// and the command that mends it, and exits with 1; exits with 0, printing
// nothing, when the check accepts every bundle; 2 on wrong arguments.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "elevation/location.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: check_install_folder INSTALL_FOLDER BUNDLE_NAME...\n";
    return 2;
  }
  std::vector<std::string> problems;
  for (int i = 2; i < argc; ++i) {
    std::optional<std::string> problem = elevation::privileged_location_problem(argv[1], argv[i]);
    if (problem && std::find(problems.begin(), problems.end(), *problem) == problems.end())
      problems.push_back(std::move(*problem));
  }
  for (const std::string& problem : problems) std::cout << problem << '\n';
  return problems.empty() ? 0 : 1;
}
