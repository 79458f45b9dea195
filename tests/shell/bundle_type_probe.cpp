// Prints the bundle type that this program file's marker names.
#include <cstdio>

#include "config/app_config.hpp"

int main() {
  std::printf("%s\n", config::bundle_type_name(config::current_bundle_type()).data());
  return 0;
}
