/*
 * Splits a path text at each "/", skipping empty pieces.
 */
#include "platform/path_parts.hpp"

namespace platform {

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With <=, a text without slashes, such as "a", still yields its one part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace platform
